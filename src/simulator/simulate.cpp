// simulate: the prologue that refuses short series and gated refined runs, and the bar
// loop that opens at most one position at a time and hands it to management.
#include <algorithm>
#include <cmath>
#include <limits>

#include "simulator/internal.h"
#include "simulator/simulator.h"

namespace perpsweep {

namespace sim {

SimResult runBars(const std::vector<Candle>& c, const SeriesIndicators& ind,
                  const Settings& settings, double th) {
  // A local copy that nothing else can write to lets the compiler keep it in registers.
  const Settings s = settings;
  const size_t n = c.size();
  // While flat, only the bars that meet the variant's cheap entry conditions can open a
  // position (and the score decides nothing elsewhere), so the scan visits those alone.
  const std::vector<size_t>& entryBars = s.isShort ? ind.shortEntryBars : ind.longEntryBars;
  // Every closed trade entered on one of those bars and left on a later bar.
  const size_t maxTrades = std::min(entryBars.size(), n > kFirstBar ? (n - kFirstBar) / 2 : 0);
  Ledger ledger(maxTrades);
  size_t nextEntry = 0;
  const double* rsis = ind.rsis.data();
  const double* hist = ind.hist.data();
  const unsigned char* gateOpen = ind.gateOpen.data();
  Position pos;
  bool open = false;
  for (size_t i = kFirstBar; i < n; ++i) {
    if (!open) {
      while (nextEntry < entryBars.size() && entryBars[nextEntry] < i) ++nextEntry;
      if (nextEntry == entryBars.size()) break;
      i = entryBars[nextEntry];
      const double r = rsis[i];
      const double h = hist[i];
      const double hPrev = hist[i - 1];
      if (!entryConditions(s, r, h, hPrev, ind.ema20[i], ind.ema50[i])) continue;
      const Score sc = confidence(s.isShort, r, h, hPrev, c[i].Close);
      if (!(th <= sc.conf)) continue;
      pos = Position{};
      pos.side = s.isShort ? Side::Short : Side::Long;
      pos.entryTime = c[i].OpenTime;  // stamped with the bar's open, filled at its close
      pos.entryIdx = static_cast<int64_t>(i);
      pos.entry = c[i].Close;
      pos.conf = sc.conf;
      pos.entryRSI = r;
      pos.entryHist = h;
      pos.entrySlope = sc.hSlope;
      open = true;
      continue;  // the entry bar itself is not managed
    }
    // The position is carried bar by bar until it closes; its running fields stay in
    // locals for the length of the hold.
    Running run = runningOf(pos);
    const double entry = pos.entry;
    const Side side = pos.side;
    const int64_t entryIdx = pos.entryIdx;
    // ROI is a monotone function of the price for a positive entry (and, for a short, a
    // positive price). So a bar whose high and low stay within the range of the bars
    // already managed in this hold cannot move the best or worst ROI, reach the next level
    // or touch the stop: on such a bar only the rules that do not follow the price (the
    // armed break-even lock, the time stop, the last bar) can act, and when none of them
    // can, the bar changes nothing and its ROI need not be worked out.
    const bool monotone = std::isfinite(entry) && entry > 0;
    double highSeen = -std::numeric_limits<double>::infinity();
    double lowSeen = std::numeric_limits<double>::infinity();
    for (; i < n; ++i) {
      if (!gateOpen[i]) continue;  // a bar that fails the gate is not managed at all
      const Candle& bar = c[i];
      const int64_t idx = static_cast<int64_t>(i);
      const bool lastBar = i == n - 1;
      const bool insideRange = monotone && bar.High <= highSeen && bar.Low >= lowSeen &&
                               (side == Side::Long || lowSeen > 0);
      const bool priceFreeRuleDue =
          lastBar || (s.isRefinedLong && (run.peak >= s.breakEvenArm ||
                                          (s.maxHoldBars >= 1 && idx - entryIdx >= s.maxHoldBars)));
      if (insideRange && !priceFreeRuleDue) continue;
      if (bar.High > highSeen) highSeen = bar.High;
      if (bar.Low < lowSeen) lowSeen = bar.Low;
      const std::optional<Fill> fill =
          manageRunning(run, entry, side, entryIdx, bar, idx, lastBar, s);
      if (fill) {
        storeRunning(pos, run);
        ledger.close(pos, bar, idx, *fill);
        open = false;
        break;  // the bar on which a position closes is never an entry bar
      }
    }
  }
  // A position still open here (opened on the last bar) yields no trade.
  return ledger.finish();
}

}  // namespace sim

SimResult simulate(const std::vector<Candle>& c, std::string_view strategy, double th) {
  if (c.size() < sim::kMinCandles) return {};
  const SeriesIndicators ind = computeIndicators(c);
  return simulate(c, ind, strategy, th);
}

SimResult simulate(const std::vector<Candle>& c, const SeriesIndicators& ind,
                   std::string_view strategy, double th) {
  if (c.size() < sim::kMinCandles) return {};
  const size_t n = c.size();
  if (ind.rsis.size() != n || ind.sig.size() != n || ind.hist.size() != n ||
      ind.ema20.size() != n || ind.ema50.size() != n || ind.gateOpen.size() != n) {
    return {};
  }
  const std::optional<sim::Settings> s = sim::prepareSettings(c, strategy, th);
  if (!s) return {};
  return sim::runBars(c, ind, *s, th);
}

}  // namespace perpsweep
