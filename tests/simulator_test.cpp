// Tests of the strategy simulator: the per-interval catalogue, the confidence score and
// entry rules, position management and exits, trade records and metrics, the bar loop on
// hand-made indicator series, and invariants over real candle windows.
#include "simulator/simulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "indicators/indicators.h"
#include "simulator/internal.h"
#include "support/fixtures.h"

namespace perpsweep {
namespace {

using sim::ExitReason;
using sim::Fill;
using sim::Position;
using sim::Settings;
using sim::Side;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kT0 = 1700000000000;
constexpr int64_t kMin3 = 180000;
constexpr int64_t kHour = 3600000;

// n flat candles at price, spaced by spacingMs.
std::vector<Candle> flatCandles(size_t n, double price, int64_t spacingMs = kMin3) {
  std::vector<Candle> c(n);
  for (size_t i = 0; i < n; ++i) {
    c[i] = {kT0 + static_cast<int64_t>(i) * spacingMs, price, price, price, price, 1};
  }
  return c;
}

// Indicator series that never signal: RSI 50, histogram and signal 0, EMAs 100.
SeriesIndicators quietIndicators(size_t n) {
  SeriesIndicators ind;
  ind.rsis.assign(n, 50);
  ind.sig.assign(n, 0);
  ind.hist.assign(n, 0);
  ind.ema20.assign(n, 100);
  ind.ema50.assign(n, 100);
  return ind;
}

// A long signal on bar i: RSI 30, the histogram crossing from -0.1 to 0.5. At a close of
// 100 it scores 0.45*0.5 + 0.25*0.005 + 0.2*1 + 0.1*1, about 0.52625.
void longSignal(SeriesIndicators& ind, size_t i) {
  ind.rsis[i] = 30;
  ind.hist[i - 1] = -0.1;
  ind.hist[i] = 0.5;
}

// The mirror short signal on bar i.
void shortSignal(SeriesIndicators& ind, size_t i) {
  ind.rsis[i] = 70;
  ind.hist[i - 1] = 0.1;
  ind.hist[i] = -0.5;
}

// simulate over hand-made indicator series, after planning from them.
SimResult simulateWith(const std::vector<Candle>& c, SeriesIndicators ind,
                       std::string_view strategy, double th) {
  sim::planTrades(c, ind);
  return simulate(c, ind, strategy, th);
}

Settings baselineLong() { return Settings{}; }

Settings shortSettings() {
  Settings s;
  s.isShort = true;
  return s;
}

// The refined long settings of "3m" bars.
Settings refined3m() {
  Settings s;
  s.isRefinedLong = true;
  s.stop = 8;
  s.breakEvenArm = 3.8;
  s.breakEvenFloor = 0.4;
  s.maxHoldBars = 360;
  return s;
}

Position openAt(double entry, Side side, int64_t entryIdx = 10) {
  Position p;
  p.side = side;
  p.entry = entry;
  p.entryIdx = entryIdx;
  return p;
}

Candle bar(double high, double low, double close) { return {0, close, high, low, close, 1}; }

bool sameBits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The candles of one BTC-USDT-SWAP fixture file, in ascending open time.
std::vector<Candle> loadFixture(const std::string& bar) {
  return testing::fixtureCandles("BTC-USDT-SWAP", bar);
}

const std::vector<std::string> kStrategies = {"strategy1_baseline", "strategy1_refined",
                                              "strategy2_baseline"};
const std::vector<double> kThresholds = {0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5};

// ---------------------------------------------------------------------------------------
// Catalogue

TEST(Catalogue, DetectIntervalBySpacingOfTheFirstTwoCandles) {
  struct Case {
    int64_t spacing;
    std::string_view label;
  };
  const std::vector<Case> cases = {
      {60000, "1m"},   {180000, "3m"},  {300000, "5m"}, {900000, "15m"}, {1800000, "30m"},
      {3600000, "1h"}, {7200000, "2h"}, {360000, ""},   {120000, ""},    {14400000, ""},
      {0, ""},         {-60000, ""},    {59999, ""},
  };
  for (const Case& tc : cases) {
    std::vector<Candle> c = flatCandles(80, 100, 60000);
    c[1].OpenTime = c[0].OpenTime + tc.spacing;
    EXPECT_EQ(detectInterval(c), tc.label) << tc.spacing;
  }
  // Times at the ends of the 64-bit range: the spacing cannot be computed, so no interval.
  for (auto [first, second] :
       {std::pair<int64_t, int64_t>{-9000000000000000000, 9000000000000000000},
        {9000000000000000000, -9000000000000000000},
        {INT64_MIN, INT64_MAX}}) {
    std::vector<Candle> c = flatCandles(80, 100, 60000);
    c[0].OpenTime = first;
    c[1].OpenTime = second;
    EXPECT_EQ(detectInterval(c), "") << first;
    EXPECT_EQ(deriveMaxHoldBars(c, "1m"), 0) << first;
    (void)simulate(c, "strategy1_baseline", 0.05);  // no undefined behaviour on the way
  }
  std::vector<Candle> gapLater = flatCandles(80, 100, kMin3);
  for (size_t i = 5; i < gapLater.size(); ++i) gapLater[i].OpenTime += 10 * kHour;
  EXPECT_EQ(detectInterval(gapLater), "3m");
}

TEST(Catalogue, RefinedParametersPerLabel) {
  struct Case {
    std::string_view label;
    bool ok;
    double target;
    double stop;
    double arm;
    double floor;
  };
  const std::vector<Case> cases = {
      {"1m", false, 0, 7.5, 2.5, 0.2},  {"3m", true, 0.1, 8, 3.8, 0.4},
      {"5m", true, 0.25, 8, 3.4, 0.3},  {"15m", false, 0, 9, 4.5, 0.5},
      {"30m", false, 0, 8.5, 4.5, 0.6}, {"1h", true, 0.1, 9, 5, 0.8},
      {"2h", false, 0, 9, 5, 0.8},      {"", false, 0, 9, 4.5, 0.5},
      {"1H", false, 0, 9, 4.5, 0.5},
  };
  for (const Case& tc : cases) {
    const RefinedTarget t = refinedThreshold(tc.label);
    EXPECT_EQ(t.ok, tc.ok) << tc.label;
    EXPECT_EQ(t.target, tc.target) << tc.label;
    EXPECT_EQ(refinedStop(tc.label), tc.stop) << tc.label;
    const BreakEven be = refinedBreakEven(tc.label);
    EXPECT_EQ(be.arm, tc.arm) << tc.label;
    EXPECT_EQ(be.floor, tc.floor) << tc.label;
  }
}

TEST(Catalogue, AllowStrategy1RefinedWithin1e9OfTheTarget) {
  struct Case {
    std::string_view label;
    double th;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"3m", 0.1, true},         {"3m", 0.1 + 5e-10, true}, {"3m", 0.1 - 5e-10, true},
      {"3m", 0.1 + 2e-9, false}, {"3m", 0.15, false},       {"3m", 0.25, false},
      {"5m", 0.25, true},        {"5m", 0.1, false},        {"1h", 0.1, true},
      {"1m", 0.1, false},        {"15m", 0.25, false},      {"30m", 0.1, false},
      {"2h", 0.1, false},        {"", 0.1, false},          {"", 0.25, false},
      {"3m", kNaN, false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(allowStrategy1Refined(tc.label, tc.th), tc.allowed) << tc.label << " " << tc.th;
  }
}

TEST(Catalogue, DeriveMaxHoldBars) {
  struct Case {
    std::string_view label;
    size_t candles;
    int64_t spacing;
    int64_t bars;
  };
  const std::vector<Case> cases = {
      {"1h", 1, kHour, 0},      {"1h", 2, 0, 0},          {"1h", 2, -kHour, 0},
      {"1m", 2, 60000, 480},    {"3m", 2, 180000, 360},   {"5m", 2, 300000, 216},
      {"15m", 2, 900000, 96},   {"30m", 2, 1800000, 96},  {"1h", 2, kHour, 72},
      {"2h", 2, 2 * kHour, 36}, {"1h", 2, 2 * kHour, 36}, {"", 2, 24 * kHour, 12},
      {"", 2, 7 * 60000, 205},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(deriveMaxHoldBars(flatCandles(tc.candles, 100, tc.spacing), tc.label), tc.bars)
        << tc.label << " " << tc.spacing;
  }
}

TEST(Catalogue, StrategyNamesDecodeWholeAndCaseSensitively) {
  struct Case {
    std::string_view name;
    bool isShort;
    bool isRefinedLong;
  };
  const std::vector<Case> cases = {
      {"strategy2_baseline", true, false},  {"strategy2", true, false},
      {"strategy_2", true, false},          {"strategy1_refined", false, true},
      {"strategy1_baseline", false, false}, {"", false, false},
      {"Strategy2", false, false},          {"strategy2 ", false, false},
      {"strategy1_Refined", false, false},  {"strategy1_refined ", false, false},
  };
  for (const Case& tc : cases) {
    const Variant v = sim::decodeStrategy(tc.name);
    EXPECT_EQ(v == Variant::Short, tc.isShort) << "'" << tc.name << "'";
    EXPECT_EQ(v == Variant::RefinedLong, tc.isRefinedLong) << "'" << tc.name << "'";
  }
}

TEST(Catalogue, SettingsOfEachVariantByDetectedInterval) {
  struct Case {
    const char* strategy;
    int64_t spacing;
    double th;
    double stop;
    double arm;
    double floor;
    int64_t maxHoldBars;
  };
  const std::vector<Case> cases = {
      {"strategy1_refined", 180000, 0.1, 8, 3.8, 0.4, 360},
      {"strategy1_refined", 300000, 0.25, 8, 3.4, 0.3, 216},
      {"strategy1_refined", kHour, 0.1, 9, 5, 0.8, 72},
      {"strategy1_baseline", kHour, 0.1, 10, 0, 0, 0},
      {"strategy2_baseline", 180000, 0.1, 10, 0, 0, 0},
  };
  for (const Case& tc : cases) {
    const auto s = sim::prepareSettings(flatCandles(80, 100, tc.spacing), tc.strategy, tc.th);
    ASSERT_TRUE(s.has_value()) << tc.strategy;
    EXPECT_EQ(s->leverage, 5);
    EXPECT_EQ(s->stop, tc.stop) << tc.strategy;
    EXPECT_EQ(s->breakEvenArm, tc.arm) << tc.strategy;
    EXPECT_EQ(s->breakEvenFloor, tc.floor) << tc.strategy;
    EXPECT_EQ(s->maxHoldBars, tc.maxHoldBars) << tc.strategy;
  }
}

// ---------------------------------------------------------------------------------------
// Entry signal and confidence score

TEST(Confidence, WorkedExamples) {
  const sim::Score lng = sim::confidence(false, 30, 0.5, -0.1, 100);
  EXPECT_EQ(lng.rcomp, 0.5);
  EXPECT_EQ(lng.hcomp, 0.005);
  EXPECT_EQ(lng.scomp, 1);
  EXPECT_EQ(lng.mc, 1);
  EXPECT_NEAR(lng.conf, 0.52625, 1e-12);

  const sim::Score sht = sim::confidence(true, 70, -0.0004, 0.0001, 0.8);
  EXPECT_EQ(sht.rcomp, 0.5);
  EXPECT_NEAR(sht.hcomp, 0.0004, 1e-18);  // divisor 1 below a price of 1
  EXPECT_NEAR(sht.scomp, 0.5, 1e-12);
  EXPECT_EQ(sht.mc, 1);
  EXPECT_NEAR(sht.conf, 0.4251, 1e-6);
  EXPECT_LE(0.4, sht.conf);
  EXPECT_GT(0.5, sht.conf);
}

TEST(Confidence, ComponentsClampAtTheirBounds) {
  struct Case {
    const char* name;
    bool isShort;
    double r, h, hPrev, close;
    double rcomp, hcomp, scomp;
  };
  const std::vector<Case> cases = {
      {"long rsi 20", false, 20, 0.001, 0, 100, 1, 0.00001, 1},
      {"long rsi 5", false, 5, 0.001, 0, 100, 1, 0.00001, 1},
      {"long rsi 40", false, 40, 0.001, 0, 100, 0, 0.00001, 1},
      {"long slope 0.0005", false, 40, 0.0005, 0, 100, 0, 0.000005, 0.5},
      {"long falling slope", false, 40, 0.1, 0.2, 100, 0, 0.001, 0},
      {"close 0.5, h 0.2", false, 40, 0.2, 0.2, 0.5, 0, 0.2, 0},
      {"close 400, h 2", false, 40, 2, 2, 400, 0, 0.005, 0},
      {"h above price", false, 40, 5, 5, 0.5, 0, 1, 0},
      {"short rsi 60", true, 60, -0.001, 0, 100, 0, 0.00001, 1},
      {"short rsi 85", true, 85, -0.001, 0, 100, 1, 0.00001, 1},
      {"short rising slope", true, 70, -0.1, -0.2, 100, 0.5, 0.001, 0},
  };
  for (const Case& tc : cases) {
    const sim::Score sc = sim::confidence(tc.isShort, tc.r, tc.h, tc.hPrev, tc.close);
    EXPECT_NEAR(sc.rcomp, tc.rcomp, 1e-15) << tc.name;
    EXPECT_NEAR(sc.hcomp, tc.hcomp, 1e-15) << tc.name;
    EXPECT_NEAR(sc.scomp, tc.scomp, 1e-12) << tc.name;
  }
}

TEST(EntryRule, ConditionsOfEachVariant) {
  Settings refined = refined3m();
  struct Case {
    const char* name;
    Settings s;
    double r, hPrev, h, ema20, ema50;
    bool enters;
  };
  const double e50 = 101.3;
  const std::vector<Case> cases = {
      {"long at rsi 40 from hist 0", baselineLong(), 40, 0, 1e-9, kNaN, kNaN, true},
      {"long rsi above 40", baselineLong(), 40.000001, 0, 1e-9, 100, 100, false},
      {"long hist 0", baselineLong(), 30, -1, 0, 100, 100, false},
      {"long prev hist above 0", baselineLong(), 30, 1e-9, 1, 100, 100, false},
      {"short at rsi 60 from hist 0", shortSettings(), 60, 0, -1e-9, 100, 100, true},
      {"short hist 0", shortSettings(), 70, 1, 0, 100, 100, false},
      {"short rsi below 60", shortSettings(), 59.99, 1, -1, 100, 100, false},
      {"short on a long signal", shortSettings(), 30, -0.1, 0.5, 100, 100, false},
      {"refined at 0.995 of ema50", refined, 30, -0.1, 0.5, 0.995 * e50, e50, true},
      {"refined below 0.995 of ema50", refined, 30, -0.1, 0.5, std::nextafter(0.995 * e50, 0.0),
       e50, false},
      {"refined ema50 undefined", refined, 30, -0.1, 0.5, 100, kNaN, false},
      {"refined ema20 undefined", refined, 30, -0.1, 0.5, kNaN, 100, false},
      {"refined needs the long signal", refined, 45, -0.1, 0.5, 100, 100, false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(sim::entryConditions(tc.s, tc.r, tc.h, tc.hPrev, tc.ema20, tc.ema50), tc.enters)
        << tc.name;
  }
}

// ---------------------------------------------------------------------------------------
// Position management and exits

TEST(Exits, LadderTakesItsFractionsAndCutsTheLastToTheRemainder) {
  const Settings s = baselineLong();
  Position p = openAt(100, Side::Long);
  EXPECT_FALSE(sim::manageBar(p, bar(102, 100, 101), 11, false, s));
  EXPECT_EQ(p.nextTP, 1);
  EXPECT_EQ(p.realized, 3.4000000000000004);
  EXPECT_FALSE(sim::manageBar(p, bar(103, 100, 101), 12, false, s));
  EXPECT_EQ(p.nextTP, 2);
  EXPECT_EQ(p.realized, 8.350000000000001);
  EXPECT_EQ(p.remain, 0.3299999999999999);
  ASSERT_GT(1.0 - 0.67, p.remain);  // the third step would overshoot without the cut
  const auto fill = sim::manageBar(p, bar(104, 100, 103), 13, false, s);
  ASSERT_TRUE(fill);
  EXPECT_EQ(p.nextTP, 3);
  EXPECT_EQ(p.remain, 0.0);
  EXPECT_EQ(p.realized, 14.95);
  EXPECT_EQ(fill->reason, ExitReason::TpFull);
  EXPECT_EQ(fill->exitPrice, 103);
}

TEST(Exits, ShortMeasuresRoiAsEntryOverPrice) {
  const Settings s = shortSettings();
  // A fall to 98.03 is 1.97% of the entry, yet entry over price makes it 10.048 ROI percent.
  Position p = openAt(100, Side::Short);
  EXPECT_FALSE(sim::manageBar(p, bar(100, 98.03, 99), 11, false, s));
  EXPECT_EQ(p.nextTP, 1);
  EXPECT_NEAR(p.peak, 10.048, 0.001);
  // A rise to 102 is -9.80 ROI percent for a short, short of the stop at -10.
  Position q = openAt(100, Side::Short);
  EXPECT_FALSE(sim::manageBar(q, bar(102, 100, 101), 11, false, s));
  EXPECT_NEAR(q.mae, -9.8039, 0.0001);
}

// One position at entry 100 driven over a few bars; it must close on the last of them.
struct ExitCase {
  const char* name;
  Settings s;
  Side side;
  std::vector<Candle> bars;
  bool endsSeries;  // the last bar is the last of the candle series
  ExitReason reason;
  double exitPrice;
  double realized;
  int tpHits;
};

TEST(Exits, RulesInPriorityOrderWithTheirFillPrices) {
  Settings refinedShortHold = refined3m();
  refinedShortHold.maxHoldBars = 3;
  Settings refinedOneBar = refined3m();
  refinedOneBar.maxHoldBars = 1;
  const Settings base = baselineLong();
  const Settings shrt = shortSettings();
  const Settings refined = refined3m();
  const Side L = Side::Long;
  const Side S = Side::Short;
  // clang-format off
  const std::vector<ExitCase> cases = {
      {"long stop at a low of 98", base, L, {bar(100, 98, 99)}, false,
       ExitReason::StopLoss, 98, -10, 0},
      {"long gaps wholly below its stop", base, L, {bar(90, 85, 88)}, false,
       ExitReason::StopLoss, 98, -10, 0},
      {"short stop at 100/0.98", shrt, S, {bar(100 / 0.98, 100, 101)}, false,
       ExitReason::StopLoss, 100 / 0.98, -10, 0},
      {"short gaps wholly above its stop", shrt, S, {bar(110, 108, 109)}, false,
       ExitReason::StopLoss, 100 / (1 - 10.0 / 500), -10, 0},
      {"three levels on one bar", base, L, {bar(104, 100, 103)}, false,
       ExitReason::TpFull, 103, 14.95, 3},
      {"three levels and the stop on one bar", base, L, {bar(104, 97, 99)}, false,
       ExitReason::StopLoss, 98, 14.95, 3},
      {"first level and the stop on one bar", base, L, {bar(102, 97, 99)}, false,
       ExitReason::StopLoss, 98, 3.4 + 0.66 * -10, 1},
      {"two levels, then the series ends", base, L,
       {bar(102, 100, 101), bar(103, 100, 101), bar(101, 100, 100.5)}, true,
       ExitReason::EndOfWindow, 100.5, 8.35 + 0.33 * 2.5, 2},
      {"full ladder on the last bar", base, L, {bar(104, 100, 103)}, true,
       ExitReason::TpFull, 103, 14.95, 3},
      {"lock arms and fires on one bar", refined, L, {bar(100.8, 100.05, 100.7)}, false,
       ExitReason::BreakEvenLock, 100.08, 0.4, 0},
      {"armed lock fires later through a gap", refined, L,
       {bar(100.8, 100.5, 100.6), bar(99.9, 99.5, 99.6)}, false,
       ExitReason::BreakEvenLock, 100.08, 0.4, 0},
      {"no lock for the baseline long", base, L,
       {bar(100.8, 100.5, 100.6), bar(99.9, 99.5, 99.6), bar(100, 99, 99.5)}, true,
       ExitReason::EndOfWindow, 99.5, -2.5, 0},
      {"stop before the lock", refined, L, {bar(100.8, 100.5, 100.6), bar(99, 98.3, 98.5)}, false,
       ExitReason::StopLoss, 98.4, -8, 0},
      {"time stop after maxHoldBars bars", refinedShortHold, L,
       {bar(100, 100, 100), bar(100, 100, 100), bar(100.2, 100.1, 100.2)}, false,
       ExitReason::TimeStop, 100.2, 1, 0},
      {"stop before the time stop", refinedOneBar, L, {bar(100, 97, 98)}, false,
       ExitReason::StopLoss, 98.4, -8, 0},
      {"time stop before the full ladder", refinedOneBar, L, {bar(104, 100.5, 103)}, false,
       ExitReason::TimeStop, 103, 14.95, 3},
  };
  // clang-format on
  for (const ExitCase& tc : cases) {
    Position p = openAt(100, tc.side);
    for (size_t k = 0; k < tc.bars.size(); ++k) {
      const bool last = k + 1 == tc.bars.size();
      const auto fill = sim::manageBar(p, tc.bars[k], p.entryIdx + 1 + static_cast<int64_t>(k),
                                       last && tc.endsSeries, tc.s);
      if (!last) {
        ASSERT_FALSE(fill) << tc.name << " closed early on bar " << k;
        continue;
      }
      ASSERT_TRUE(fill) << tc.name;
      EXPECT_EQ(fill->reason, tc.reason) << tc.name;
      EXPECT_NEAR(fill->exitPrice, tc.exitPrice, 1e-9) << tc.name;
      EXPECT_NEAR(p.realized, tc.realized, 1e-9) << tc.name;
      EXPECT_EQ(p.nextTP, tc.tpHits) << tc.name;
    }
  }
}

TEST(Exits, StopFillsAtStopPriceThroughAGap) {
  // Low 98 reads -10.000000000000009 and stops; low 98.1 does not.
  Position p = openAt(100, Side::Long);
  const auto stopped = sim::manageBar(p, bar(100, 98, 99), 11, false, baselineLong());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->exitPrice, 98.0);
  EXPECT_EQ(p.realized, -10);
  Position q = openAt(100, Side::Long);
  EXPECT_FALSE(sim::manageBar(q, bar(100, 98.1, 99), 11, false, baselineLong()));
  // Through a gap the fill is still the stop price and the charge exactly -stop.
  Position g = openAt(100, Side::Long);
  const auto gap = sim::manageBar(g, bar(80, 70, 75), 11, false, baselineLong());
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->exitPrice, 98.0);
  EXPECT_EQ(g.realized, -10);
  EXPECT_NEAR(g.mae, -150, 1e-9);
}

TEST(Exits, TimeStopCountsBarsByIndex) {
  Settings s = refined3m();
  s.maxHoldBars = 5;
  Position p = openAt(100, Side::Long, 40);
  for (int64_t i = 41; i < 45; ++i)
    EXPECT_FALSE(sim::manageBar(p, bar(100, 100, 100), i, false, s));
  const auto fill = sim::manageBar(p, bar(100, 100, 100), 45, false, s);
  ASSERT_TRUE(fill);
  EXPECT_EQ(fill->reason, ExitReason::TimeStop);
}

// ---------------------------------------------------------------------------------------
// Costs

// One position at entry 100 driven to its close, with the fills it must report (fraction
// and price over the entry, in order) and its costs at 5 bp taker, 2 bp maker and 2 bp
// slippage, worked out by hand: a fill of fraction f at P costs f x P/E x bp x 0.05.
struct CostCase {
  const char* name;
  Settings s;
  Side side;
  std::vector<Candle> bars;
  bool endsSeries;
  std::vector<std::pair<double, double>> fills;  // (fraction, price / entry) after the entry
  double fees, slippage, net;                    // net rounded to 2 decimals
};

TEST(Costs, ByHandForEachExitKindAndLadderDepth) {
  Settings holdThree = refined3m();
  holdThree.maxHoldBars = 3;
  const Settings base = baselineLong();
  const Settings shrt = shortSettings();
  const Side L = Side::Long;
  const Side S = Side::Short;
  const double d1 = 1 / 1.02, d2 = 1 / 1.03, d3 = 1 / 1.04;  // a short's level prices over E
  // clang-format off
  const std::vector<CostCase> cases = {
      {"long stop", base, L, {bar(100, 98, 99)}, false,
       {{1, 0.98}}, 0.25 + 0.98 * 0.25, 0.1 + 0.98 * 0.1, -10.69},
      {"long one level, then the stop", base, L, {bar(102, 97, 99)}, false,
       {{0.34, 1.02}, {0.66, 0.98}},
       0.25 + 0.34 * 1.02 * 0.1 + 0.66 * 0.98 * 0.25, 0.1 + 0.66 * 0.98 * 0.1,
       round2(3.4 + 0.66 * -10 - 0.44638 - 0.16468)},
      {"long two levels, then the stop on the remaining 0.33", base, L,
       {bar(103, 100, 101), bar(101, 97, 99)}, false,
       {{0.34, 1.02}, {0.33, 1.03}, {0.33, 0.98}},
       0.25 + 0.34 * 1.02 * 0.1 + 0.33 * 1.03 * 0.1 + 0.33 * 0.98 * 0.25,
       0.1 + 0.33 * 0.98 * 0.1, 4.52},
      {"long full ladder: no exit fill", base, L, {bar(104, 100, 103)}, false,
       {{0.34, 1.02}, {0.33, 1.03}, {0.33, 1.04}},
       0.25 + 0.1 * (0.34 * 1.02 + 0.33 * 1.03 + 0.33 * 1.04), 0.1, 14.5},
      {"long two levels, then the window ends", base, L,
       {bar(102, 100, 101), bar(103, 100, 101), bar(101, 100, 100.5)}, true,
       {{0.34, 1.02}, {0.33, 1.03}, {0.33, 1.005}},
       0.25 + 0.1 * (0.34 * 1.02 + 0.33 * 1.03) + 0.33 * 1.005 * 0.25,
       0.1 + 0.33 * 1.005 * 0.1, round2(8.35 + 0.33 * 2.5 - 0.4015825 - 0.133165)},
      {"short stop", shrt, S, {bar(110, 108, 109)}, false,
       {{1, 1 / 0.98}}, 0.25 + 0.25 / 0.98, 0.1 + 0.1 / 0.98, -10.71},
      {"short one level, then the window ends", shrt, S, {bar(100, 98, 99)}, true,
       {{0.34, d1}, {0.66, 0.99}},
       0.25 + 0.34 * d1 * 0.1 + 0.66 * 0.99 * 0.25, 0.1 + 0.66 * 0.99 * 0.1,
       round2(3.4 + 0.66 * ((100 / 99.0 - 1) * 500) - 0.4466833 - 0.16534)},
      {"short two levels, then the stop", shrt, S, {bar(100, 97, 98), bar(103, 99, 102)}, false,
       {{0.34, d1}, {0.33, d2}, {0.33, 1 / 0.98}},
       0.25 + 0.1 * (0.34 * d1 + 0.33 * d2) + 0.33 / 0.98 * 0.25, 0.1 + 0.33 / 0.98 * 0.1,
       round2(8.35 - 3.3 - 0.3995558 - 0.1336735)},
      {"short full ladder", shrt, S, {bar(100, 96, 97)}, false,
       {{0.34, d1}, {0.33, d2}, {0.33, d3}},
       0.25 + 0.1 * (0.34 * d1 + 0.33 * d2 + 0.33 * d3), 0.1, round2(14.95 - 0.4471029)},
      {"break-even lock", refined3m(), L, {bar(100.8, 100.05, 100.7)}, false,
       {{1, 1.0008}}, 0.25 + 1.0008 * 0.25, 0.1 + 1.0008 * 0.1, -0.3},
      {"time stop", holdThree, L,
       {bar(100, 100, 100), bar(100, 100, 100), bar(100.2, 100.1, 100.2)}, false,
       {{1, 1.002}}, 0.25 + 1.002 * 0.25, 0.1 + 1.002 * 0.1, 0.3},
  };
  // clang-format on
  const CostRates rates;
  for (const CostCase& tc : cases) {
    Position p = openAt(100, tc.side);
    std::optional<Fill> fill;
    for (size_t k = 0; k < tc.bars.size(); ++k)
      fill = sim::manageBar(p, tc.bars[k], p.entryIdx + 1 + static_cast<int64_t>(k),
                            k + 1 == tc.bars.size() && tc.endsSeries, tc.s);
    ASSERT_TRUE(fill) << tc.name;
    const PositionFills f =
        sim::fillsOf(p, tc.s, *fill, p.entryIdx + static_cast<int64_t>(tc.bars.size()));
    ASSERT_EQ(f.count, tc.fills.size() + 1) << tc.name;
    EXPECT_EQ(f.at[0].kind, PositionFill::Entry) << tc.name;
    EXPECT_EQ(f.at[0].fraction, 1) << tc.name;
    EXPECT_EQ(f.at[0].price, 100) << tc.name;
    for (size_t k = 0; k < tc.fills.size(); ++k) {
      const PositionFill& got = f.at[k + 1];
      const bool exit = fill->reason != ExitReason::TpFull && k + 1 == tc.fills.size();
      EXPECT_EQ(got.kind, exit ? PositionFill::Exit : PositionFill::TakeProfit) << tc.name;
      EXPECT_NEAR(got.fraction, tc.fills[k].first, 1e-12) << tc.name << " fill " << k;
      EXPECT_NEAR(got.price / 100, tc.fills[k].second, 1e-12) << tc.name << " fill " << k;
    }
    const FillCosts c = costsOf(f, rates);
    EXPECT_NEAR(c.Fees, tc.fees, 1e-12) << tc.name;
    EXPECT_NEAR(c.Slippage, tc.slippage, 1e-12) << tc.name;

    sim::Ledger ledger(1, &rates);
    ledger.record(sim::closedTrade(p, tc.bars.back(), p.entryIdx + 1, *fill), p.realized, f);
    const SimResult r = ledger.finish();
    ASSERT_TRUE(r.trades[0].Costs.has_value()) << tc.name;
    const TradeCosts& tcosts = *r.trades[0].Costs;
    EXPECT_EQ(tcosts.NetROI, tc.net) << tc.name;
    EXPECT_EQ(tcosts.Fees, round2(tc.fees)) << tc.name;
    EXPECT_EQ(tcosts.Slippage, round2(tc.slippage)) << tc.name;
    ASSERT_TRUE(r.metrics.Net.has_value());
    EXPECT_EQ(r.metrics.Net->NetROI, tc.net) << tc.name;
    EXPECT_EQ(r.metrics.Net->NetWins, tc.net > 0 ? 1 : 0) << tc.name;
    EXPECT_EQ(r.metrics.RealizedROI, round2(p.realized)) << tc.name;
  }
}

// On real series: costs leave every gross figure as it was, zero rates give net = gross,
// and a row's net figures are its trades' rounded figures summed, as its realized ROI is.
TEST(Costs, GrossUnchangedZeroRatesNetEqualsGrossRowsSumTheirTrades) {
  const CostRates zero{0, 0, 0};
  const CostRates rates;
  int64_t trades = 0;
  for (const char* bar : {"1m", "3m", "5m", "15m", "1H"}) {
    const std::vector<Candle> c = loadFixture(bar);
    const SeriesIndicators ind = computeIndicators(c);
    for (const std::string& strategy : kStrategies)
      for (double th : kThresholds) {
        const SimResult gross = simulate(c, ind, strategy, th);
        const SimResult free = simulate(c, ind, strategy, th, &zero);
        const SimResult net = simulate(c, ind, strategy, th, &rates);
        EXPECT_FALSE(gross.metrics.Net.has_value());
        ASSERT_TRUE(free.metrics.Net && net.metrics.Net);
        for (const SimResult* r : {&free, &net}) {
          EXPECT_EQ(r->metrics.Trades, gross.metrics.Trades);
          EXPECT_TRUE(sameBits(r->metrics.RealizedROI, gross.metrics.RealizedROI));
          EXPECT_TRUE(sameBits(r->metrics.MaxDrawdown, gross.metrics.MaxDrawdown));
        }
        EXPECT_EQ(free.metrics.Net->NetROI, gross.metrics.RealizedROI);
        EXPECT_EQ(free.metrics.Net->NetWins, gross.metrics.Wins);
        EXPECT_EQ(free.metrics.Net->NetMaxDrawdown, gross.metrics.MaxDrawdown);
        EXPECT_EQ(free.metrics.Net->Fees, 0);
        double sum = 0;
        int64_t wins = 0;
        for (size_t k = 0; k < net.trades.size(); ++k) {
          ++trades;
          const Trade& t = net.trades[k];
          EXPECT_EQ(free.trades[k].Costs->NetROI, t.RealizedROI);
          // Every trade pays at least the entry's taker fee and slippage.
          EXPECT_GE(t.Costs->Fees, 0.25);
          EXPECT_GE(t.Costs->Slippage, 0.1);
          EXPECT_LT(t.Costs->NetROI, t.RealizedROI);
          sum += t.Costs->NetROI;
          wins += t.Costs->NetROI > 0;
        }
        EXPECT_EQ(net.metrics.Net->NetROI, round2(sum));
        EXPECT_EQ(net.metrics.Net->NetWins, wins);
        EXPECT_GE(net.metrics.Net->NetMaxDrawdown, net.metrics.MaxDrawdown - 1e-9);
      }
  }
  EXPECT_GT(trades, 50);
}

// ---------------------------------------------------------------------------------------
// Funding

// Hourly bars at 100 from kT0; bar k opens at kT0 + k hours and closes an hour later.
std::vector<Candle> hourlyBars(size_t n) { return flatCandles(n, 100, kHour); }

int64_t hourAt(double h) { return kT0 + static_cast<int64_t>(h * static_cast<double>(kHour)); }

// A position entered on bar 10 at 100, its take-profit fills (fraction, bar), closed on
// exitBar at its close or inside it.
PositionFills heldFrom10(bool isShort, std::vector<std::pair<double, int64_t>> levels,
                         int64_t exitBar, bool atClose) {
  PositionFills f;
  f.isShort = isShort;
  f.exitBar = exitBar;
  f.exitAtClose = atClose;
  f.at[f.count++] = {PositionFill::Entry, 1, 100, 10};
  double remain = 1;
  for (const auto& [fraction, bar] : levels) {
    f.at[f.count++] = {PositionFill::TakeProfit, fraction, 110, bar};
    remain -= fraction;
  }
  f.at[f.count++] = {PositionFill::Exit, remain, 100, exitBar};
  return f;
}

FundingSchedule scheduleAt(const std::vector<double>& hours, double rate,
                           std::vector<std::pair<int64_t, int64_t>> known = {
                               {INT64_MIN / 2, INT64_MAX / 2}}) {
  FundingSchedule s;
  for (double h : hours) {
    s.times.push_back(hourAt(h));
    s.rates.push_back(rate);
  }
  s.known = std::move(known);
  return s;
}

TEST(Funding, ChargedOnTheFractionOpenAtEachTimeLongPaysShortReceives) {
  std::vector<Candle> c = hourlyBars(40);
  c[18].Close = 110;        // the last bar closed by hour 19
  const double r = 0.0001;  // 0.01% a funding time: 0.05 ROI points at leverage 5
  struct Case {
    const char* name;
    PositionFills fills;
    std::vector<double> hours;  // funding times
    double want;
  };
  const std::vector<Case> cases = {
      // Held from hour 11 (bar 10's close) to hour 21 (bar 20's close): the time at the entry
      // fill counts, the one at the exit does not.
      {"long over three times",
       heldFrom10(false, {}, 20, true),
       {11, 19, 21},
       1 * r * 500 * 1 + 1 * r * 500 * 1.1},
      {"short receives the same",
       heldFrom10(true, {}, 20, true),
       {11, 19, 21},
       -(1 * r * 500 * 1 + 1 * r * 500 * 1.1)},
      // Levels on bars 12 and 15 count from their bars' closes (hours 13 and 16); a stop
      // inside bar 22 ends the stretch at its open, hour 22.
      {"take-profit steps between times",
       heldFrom10(false, {{0.34, 12}, {0.33, 15}}, 22, false),
       {11, 12.5, 13, 16, 21, 22},
       r * 500 * (1 + 1 + 0.66 + 0.33 + 0.33 * 1.0) + r * 500 * 0.0},
      // The exchange moves the instrument from 8 h to 1 h mid-position: every stored time
      // counts, whatever its spacing.
      {"interval change mid-position",
       heldFrom10(false, {}, 30, true),
       {3, 11, 19, 20, 21, 22, 23, 24, 27, 35},
       r * 500 * (1 + 1.1 + 6)},
      {"closed inside the bar after its entry", heldFrom10(false, {}, 11, false), {11}, 0},
  };
  for (const Case& tc : cases) {
    const TradeFunding got = fundingOf(tc.fills, c, kHour, scheduleAt(tc.hours, r));
    EXPECT_NEAR(got.FundingROI, tc.want, 1e-12) << tc.name;
    EXPECT_FALSE(got.Unknown) << tc.name;
  }
}

// The worked example of the README, hour 11 standing for 07:00: a long filled at 07:00 takes
// its first level on the bar of 10:00-11:00 and is closed by its time stop at 02:00; funding
// at 08:00 (0.01%), 16:00 (0.03%) and 00:00 (0.05%), the bars then closing at 100.5, 102.5
// and 101. The long pays 0.32; a short held whole over the same times receives 0.46.
TEST(Funding, ALongAcrossThreeTimesAndAShort) {
  std::vector<Candle> c = hourlyBars(40);
  c[11].Close = 100.5;  // closes at hour 12, 08:00
  c[19].Close = 102.5;  // 16:00
  c[27].Close = 101;    // 00:00
  FundingSchedule f;
  f.times = {hourAt(12), hourAt(20), hourAt(28)};
  f.rates = {0.0001, 0.0003, 0.0005};
  f.known = {{hourAt(0), hourAt(40)}};
  const TradeFunding paid = fundingOf(heldFrom10(false, {{0.34, 14}}, 29, true), c, kHour, f);
  EXPECT_EQ(round2(paid.FundingROI), 0.32);
  EXPECT_NEAR(paid.FundingROI, 0.0502500 + 0.1014750 + 0.1666500, 1e-12);
  const TradeFunding received = fundingOf(heldFrom10(true, {}, 29, true), c, kHour, f);
  EXPECT_EQ(round2(received.FundingROI), -0.46);
}

TEST(Funding, MissingHistoryIsUnknownNotZero) {
  const std::vector<Candle> c = hourlyBars(40);
  const PositionFills held = heldFrom10(false, {}, 20, true);  // hours 11 to 21
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> known;
    bool unknown;
  };
  const std::vector<Case> cases = {
      {"no history at all", {}, true},
      {"known until hour 15 only", {{hourAt(0), hourAt(15)}}, true},
      {"known from hour 12 only", {{hourAt(12), hourAt(100)}}, true},
      {"two spans with a hole between", {{hourAt(0), hourAt(15)}, {hourAt(16), hourAt(99)}}, true},
      {"exactly the stretch", {{hourAt(11), hourAt(21)}}, false},
  };
  for (const Case& tc : cases) {
    const TradeFunding got = fundingOf(held, c, kHour, scheduleAt({11, 13}, 0.0001, tc.known));
    EXPECT_EQ(got.Unknown, tc.unknown) << tc.name;
    // What is stored is charged all the same.
    EXPECT_NEAR(got.FundingROI, 0.1, 1e-12) << tc.name;
  }
}

// The simulation charges funding into the net figures: net = realized - fees - slippage -
// funding, the row counts its trades of unknown funding.
TEST(Funding, NetFiguresIncludeItAndRowsCountTheUnknown) {
  std::vector<Candle> c = flatCandles(80, 100, kHour);
  SeriesIndicators ind = quietIndicators(80);
  longSignal(ind, 40);
  sim::planTrades(c, ind);
  const CostRates rates;
  // Held from bar 40's close (hour 41) to the end of the window (bar 79's close, hour 80).
  std::vector<double> hours;
  for (int h = 41; h < 80; h += 8) hours.push_back(h);
  const FundingSchedule paid = scheduleAt(hours, 0.001);
  const SimResult r = simulate(c, ind, "strategy1_baseline", 0.5, &rates, &paid, kHour);
  ASSERT_EQ(r.trades.size(), 1u);
  const Trade& t = r.trades[0];
  ASSERT_TRUE(t.Funding && t.Costs && r.metrics.Funding && r.metrics.Net);
  EXPECT_EQ(t.ExitReason, "end_of_window");
  EXPECT_EQ(t.Funding->FundingROI, round2(5 * 0.001 * 500));
  EXPECT_FALSE(t.Funding->Unknown);
  EXPECT_EQ(t.Costs->NetROI, round2(0 - 0.25 - 0.25 - 0.1 - 0.1 - 2.5));
  EXPECT_EQ(r.metrics.Funding->FundingROI, 2.5);
  EXPECT_EQ(r.metrics.Funding->FundingUnknownTrades, 0);
  EXPECT_EQ(r.metrics.Net->NetROI, t.Costs->NetROI);
  // Without the history the trade is unknown, and only what is stored is charged.
  const FundingSchedule none = scheduleAt({}, 0, {});
  const SimResult u = simulate(c, ind, "strategy1_baseline", 0.5, &rates, &none, kHour);
  EXPECT_TRUE(u.trades[0].Funding->Unknown);
  EXPECT_EQ(u.metrics.Funding->FundingUnknownTrades, 1);
  EXPECT_EQ(u.metrics.Net->NetROI, round2(-0.7));
  // Without costs there is no funding either: the gross figures stand alone.
  const SimResult g = simulate(c, ind, "strategy1_baseline", 0.5, nullptr, &paid, kHour);
  EXPECT_FALSE(g.metrics.Funding || g.metrics.Net || g.trades[0].Funding);
}

// ---------------------------------------------------------------------------------------
// Trade records and metrics

// Records closes with the given final realized ROI percents and returns the result.
SimResult ledgerOf(const std::vector<double>& realized) {
  sim::Ledger ledger(realized.size());
  for (size_t k = 0; k < realized.size(); ++k) {
    Position p = openAt(100, Side::Long, static_cast<int64_t>(40 + 2 * k));
    p.realized = realized[k];
    ledger.record(sim::closedTrade(p, Candle{}, p.entryIdx + 1, Fill{ExitReason::EndOfWindow, 100}),
                  p.realized);
  }
  return ledger.finish();
}

TEST(Metrics, DrawdownOnlyBelowAPositivePeakOfUnroundedResults) {
  struct Case {
    const char* name;
    std::vector<double> realized;
    int64_t wins, losses;
    double winRate, roi, drawdown;
  };
  const std::vector<Case> cases = {
      {"no trades", {}, 0, 0, 0, 0, 0},
      {"+5 then -8", {5, -8}, 1, 1, 0.5, -3, 8},
      {"losses only", {-4, -6}, 0, 2, 0, -10, 0},
      {"+2, -1, -3", {2, -1, -3}, 1, 2, 0.3333, -2, 4},
      {"two wins in three", {1, 2, -1}, 2, 1, 0.6667, 2, 1},
      {"three of 0.004", {0.004, 0.004, 0.004}, 0, 3, 0, 0, 0},
      {"peak from unrounded results", {0.004, -0.006}, 0, 2, 0, -0.01, 0.01},
  };
  for (const Case& tc : cases) {
    const SimResult r = ledgerOf(tc.realized);
    EXPECT_EQ(r.metrics.Trades, static_cast<int64_t>(tc.realized.size())) << tc.name;
    EXPECT_EQ(r.metrics.Wins, tc.wins) << tc.name;
    EXPECT_EQ(r.metrics.Losses, tc.losses) << tc.name;
    EXPECT_EQ(r.metrics.WinRate, tc.winRate) << tc.name;
    EXPECT_EQ(r.metrics.RealizedROI, tc.roi) << tc.name;
    EXPECT_EQ(r.metrics.MaxDrawdown, tc.drawdown) << tc.name;
  }
}

TEST(Metrics, TradeAtZeroCountsAsALoss) {
  const SimResult r = ledgerOf({0, 3});
  EXPECT_EQ(r.metrics.Wins, 1);
  EXPECT_EQ(r.metrics.Losses, 1);
}

TEST(Trades, NegativeZeroFromRounding) {
  sim::Ledger ledger(1);
  Position p = openAt(100, Side::Long);
  p.realized = -0.003;
  p.mae = -0.004;
  ledger.close(p, Candle{}, 11, Fill{ExitReason::EndOfWindow, 100});
  const SimResult r = ledger.finish();
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].RealizedROI, 0);
  EXPECT_TRUE(std::signbit(r.trades[0].RealizedROI));
  EXPECT_TRUE(std::signbit(r.trades[0].MAE));
  EXPECT_EQ(r.metrics.Losses, 1);
  // The total starts from +0, and +0 plus -0 is +0.
  EXPECT_FALSE(std::signbit(r.metrics.RealizedROI));
}

TEST(Trades, StopLossAfterTheFirstLevelRealizesMinus3Point2) {
  Position p = openAt(100, Side::Long);
  const auto fill = sim::manageBar(p, bar(102, 97, 99), 11, false, baselineLong());
  ASSERT_TRUE(fill);
  sim::Ledger ledger(1);
  ledger.close(p, Candle{}, 11, *fill);
  const SimResult r = ledger.finish();
  EXPECT_EQ(r.trades[0].RealizedROI, -3.2);
  EXPECT_EQ(r.trades[0].ExitPrice, 98);
  EXPECT_EQ(r.trades[0].TPHits, 1);
}

// ---------------------------------------------------------------------------------------
// The bar loop, on hand-made indicator series

TEST(BarLoop, OpensAtTheCloseAndRecordsTheTrade) {
  std::vector<Candle> c = flatCandles(80, 100);
  c[40] = {c[40].OpenTime, 100, 110, 90, 100, 1};  // the entry bar itself is not managed
  c[41] = {c[41].OpenTime, 90, 90, 85, 88, 1};     // gaps through the stop
  SeriesIndicators ind = quietIndicators(80);
  longSignal(ind, 40);
  const SimResult r = simulateWith(c, ind, "strategy1_baseline", 0.5);
  ASSERT_EQ(r.trades.size(), 1u);
  const Trade& t = r.trades[0];
  EXPECT_EQ(t.Side, "LONG");
  EXPECT_EQ(t.EntryTime, c[40].OpenTime);
  EXPECT_EQ(t.ExitTime, c[41].OpenTime);
  EXPECT_EQ(t.EntryIndex, 40);
  EXPECT_EQ(t.ExitIndex, 41);
  EXPECT_EQ(t.HoldBars, 1);
  EXPECT_EQ(t.EntryPrice, 100);
  EXPECT_EQ(t.ExitPrice, 98);
  EXPECT_EQ(t.EntryRSI, 30);
  EXPECT_EQ(t.EntryHist, 0.5);
  EXPECT_EQ(t.EntrySlope, 0.6);
  EXPECT_EQ(t.Confidence, round4(sim::confidence(false, 30, 0.5, -0.1, 100).conf));
  EXPECT_EQ(t.MFE, 0);
  EXPECT_EQ(t.MAE, -75);
  EXPECT_EQ(t.RealizedROI, -10);
  EXPECT_EQ(t.TPHits, 0);
  EXPECT_EQ(t.ExitReason, "stop_loss");
  EXPECT_TRUE(t.RunAt.empty() && t.Host.empty() && t.Provider.empty() && t.InstID.empty() &&
              t.Interval.empty() && t.Strategy.empty());
  EXPECT_EQ(t.Threshold, 0);
  EXPECT_EQ(r.metrics.Trades, 1);
  EXPECT_EQ(r.metrics.Losses, 1);
  EXPECT_EQ(r.metrics.RealizedROI, -10);
  EXPECT_EQ(r.metrics.MaxDrawdown, 0);
}

TEST(BarLoop, SignalOnTheClosingBarOpensNothing) {
  std::vector<Candle> c = flatCandles(80, 100);
  c[42] = {c[42].OpenTime, 100, 100, 97, 99, 1};  // stops the first position
  SeriesIndicators ind = quietIndicators(80);
  longSignal(ind, 40);
  longSignal(ind, 42);  // on the closing bar
  longSignal(ind, 44);
  const SimResult r = simulateWith(c, ind, "strategy1_baseline", 0.1);
  ASSERT_EQ(r.trades.size(), 2u);
  EXPECT_EQ(r.trades[0].ExitIndex, 42);
  EXPECT_EQ(r.trades[0].ExitReason, "stop_loss");
  EXPECT_EQ(r.trades[1].EntryIndex, 44);
  EXPECT_EQ(r.trades[1].ExitIndex, 79);
  EXPECT_EQ(r.trades[1].ExitReason, "end_of_window");
}

TEST(BarLoop, TheLastBarsOfTheSeries) {
  {
    SeriesIndicators ind = quietIndicators(80);
    longSignal(ind, 79);  // never managed, so no trade
    EXPECT_EQ(simulateWith(flatCandles(80, 100), ind, "strategy1_baseline", 0.1).trades.size(), 0u);
  }
  {
    SeriesIndicators ind = quietIndicators(80);
    longSignal(ind, 78);  // managed once, on the last bar
    const SimResult r = simulateWith(flatCandles(80, 100), ind, "strategy1_baseline", 0.1);
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].HoldBars, 1);
    EXPECT_EQ(r.trades[0].ExitReason, "end_of_window");
  }
}

TEST(BarLoop, UndefinedValueSkipsTheBarWhole) {
  {
    // The last bar is skipped, so the open position is never closed and yields no trade.
    SeriesIndicators ind = quietIndicators(80);
    longSignal(ind, 50);
    ind.sig[79] = kNaN;
    EXPECT_EQ(simulateWith(flatCandles(80, 100), ind, "strategy1_baseline", 0.1).trades.size(), 0u);
  }
  {
    // A stop on a skipped bar is not taken; the position stops out on the next bar.
    std::vector<Candle> c = flatCandles(80, 100);
    c[51] = {c[51].OpenTime, 100, 100, 90, 95, 1};
    c[52] = c[51];
    c[52].OpenTime = c[51].OpenTime + kMin3;
    SeriesIndicators ind = quietIndicators(80);
    longSignal(ind, 50);
    ind.rsis[51] = kNaN;
    const SimResult r = simulateWith(c, ind, "strategy1_baseline", 0.1);
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trades[0].ExitIndex, 52);
  }
  for (bool previous : {false, true}) {
    // Nor does a skipped bar's high count toward the best ROI, whether its own RSI or the
    // histogram of the bar before is undefined ("1m" bars: no refined long is planned).
    std::vector<Candle> c = flatCandles(80, 100, 60000);
    c[60].High = 101;
    SeriesIndicators ind = quietIndicators(80);
    longSignal(ind, 50);
    (previous ? ind.hist[59] : ind.rsis[60]) = kNaN;
    const SimResult r = simulateWith(c, ind, "strategy1_baseline", 0.1);
    ASSERT_EQ(r.trades.size(), 1u) << previous;
    EXPECT_EQ(r.trades[0].MFE, 0) << previous;
  }
  for (size_t which = 0; which < 4; ++which) {
    // An undefined value on the signal bar (or the histogram before it) opens nothing.
    SeriesIndicators ind = quietIndicators(80);
    longSignal(ind, 50);
    std::vector<double>* series[] = {&ind.rsis, &ind.hist, &ind.hist, &ind.sig};
    (*series[which])[which == 2 ? 49 : 50] = kNaN;
    EXPECT_EQ(simulateWith(flatCandles(80, 100), ind, "strategy1_baseline", 0.1).trades.size(), 0u)
        << which;
  }
}

TEST(BarLoop, ScanStartsAtBar35) {
  SeriesIndicators early = quietIndicators(80);
  longSignal(early, 34);
  EXPECT_EQ(simulateWith(flatCandles(80, 100), early, "strategy1_baseline", 0.1).trades.size(), 0u);
  SeriesIndicators first = quietIndicators(80);
  longSignal(first, 35);
  const SimResult r = simulateWith(flatCandles(80, 100), first, "strategy1_baseline", 0.1);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].EntryIndex, 35);
}

TEST(BarLoop, ScoreEqualToTheThresholdOpens) {
  const double conf = sim::confidence(false, 30, 0.5, -0.1, 100).conf;
  SeriesIndicators ind = quietIndicators(80);
  longSignal(ind, 40);
  const std::vector<Candle> c = flatCandles(80, 100);
  EXPECT_EQ(simulateWith(c, ind, "strategy1_baseline", conf).trades.size(), 1u);
  EXPECT_EQ(simulateWith(c, ind, "strategy1_baseline", std::nextafter(conf, 1.0)).trades.size(),
            0u);
}

TEST(BarLoop, SideFollowsTheStrategy) {
  SeriesIndicators ind = quietIndicators(80);
  shortSignal(ind, 40);
  longSignal(ind, 50);
  const std::vector<Candle> c = flatCandles(80, 100);
  struct Case {
    const char* strategy;
    const char* side;
    int64_t entry;
  };
  const std::vector<Case> cases = {
      {"strategy2_baseline", "SHORT", 40}, {"strategy2", "SHORT", 40}, {"strategy_2", "SHORT", 40},
      {"strategy1_baseline", "LONG", 50},  {"", "LONG", 50},           {"Strategy2", "LONG", 50},
      {"strategy2 ", "LONG", 50},
  };
  for (const Case& tc : cases) {
    const SimResult r = simulateWith(c, ind, tc.strategy, 0.1);
    ASSERT_EQ(r.trades.size(), 1u) << tc.strategy;
    EXPECT_EQ(r.trades[0].Side, tc.side) << tc.strategy;
    EXPECT_EQ(r.trades[0].EntryIndex, tc.entry) << tc.strategy;
  }
}

TEST(BarLoop, SeriesLengthGate) {
  SeriesIndicators ind = quietIndicators(80);
  longSignal(ind, 40);
  EXPECT_EQ(simulateWith(flatCandles(80, 100), ind, "strategy1_baseline", 0.1).trades.size(), 1u);
  SeriesIndicators shortInd = quietIndicators(79);
  longSignal(shortInd, 40);
  const SimResult r = simulateWith(flatCandles(79, 100), shortInd, "strategy1_baseline", 0.1);
  EXPECT_EQ(r.trades.size(), 0u);
  EXPECT_EQ(r.metrics.Trades, 0);
  for (const std::string& s : kStrategies) {
    std::vector<Candle> c = loadFixture("3m");
    c.resize(79);
    EXPECT_EQ(simulate(c, s, 0.1).trades.size(), 0u) << s;
  }
}

TEST(Refined, GateOnTheDetectedIntervalAndThreshold) {
  struct Case {
    int64_t spacing;
    double th;
    bool runs;
  };
  const std::vector<Case> cases = {
      {180000, 0.1, true},   {180000, 0.1 + 5e-10, true}, {180000, 0.1 + 2e-9, false},
      {180000, 0.15, false}, {180000, 0.25, false},       {300000, 0.25, true},
      {300000, 0.1, false},  {kHour, 0.1, true},          {60000, 0.1, false},
      {900000, 0.25, false}, {1800000, 0.1, false},       {2 * kHour, 0.1, false},
  };
  SeriesIndicators ind = quietIndicators(80);
  longSignal(ind, 55);
  for (const Case& tc : cases) {
    const SimResult r =
        simulateWith(flatCandles(80, 100, tc.spacing), ind, "strategy1_refined", tc.th);
    EXPECT_EQ(r.trades.size(), tc.runs ? 1u : 0u) << tc.spacing << " at " << tc.th;
  }
  // A "3m" series missing its second bar is labelled "": the refined variant gives the empty
  // result while the baseline variants run over it.
  std::vector<Candle> missing = flatCandles(80, 100);
  for (size_t i = 1; i < missing.size(); ++i) missing[i].OpenTime += kMin3;
  ASSERT_EQ(detectInterval(missing), "");
  EXPECT_EQ(simulateWith(missing, ind, "strategy1_refined", 0.1).trades.size(), 0u);
  EXPECT_EQ(simulateWith(missing, ind, "strategy1_baseline", 0.1).trades.size(), 1u);
}

TEST(Refined, TrendFilterAndEma50Warmup) {
  SeriesIndicators ind = quietIndicators(80);
  for (size_t i = 0; i < 49; ++i) ind.ema50[i] = kNaN;
  for (size_t i = 0; i < 19; ++i) ind.ema20[i] = kNaN;
  longSignal(ind, 45);  // before EMA(50) has a value
  const std::vector<Candle> c = flatCandles(80, 100);
  const SimResult baseline = simulateWith(c, ind, "strategy1_baseline", 0.1);
  ASSERT_EQ(baseline.trades.size(), 1u);
  EXPECT_EQ(baseline.trades[0].EntryIndex, 45);
  EXPECT_EQ(baseline.trades[0].ExitIndex, 79);
  EXPECT_EQ(simulateWith(c, ind, "strategy1_refined", 0.1).trades.size(), 0u);

  SeriesIndicators trend = quietIndicators(80);
  longSignal(trend, 49);
  trend.ema50[49] = 101.3;
  trend.ema20[49] = 0.995 * 101.3;
  const SimResult refined = simulateWith(c, trend, "strategy1_refined", 0.1);
  ASSERT_EQ(refined.trades.size(), 1u);
  EXPECT_EQ(refined.trades[0].EntryIndex, 49);
}

TEST(Refined, TimeStopByIndexNotByClock) {
  // "1h" bars: 72 bars of holding, whatever the open times after the first two say.
  std::vector<Candle> c = flatCandles(200, 100, kHour);
  for (size_t i = 61; i < c.size(); ++i) c[i].OpenTime += 30 * 24 * kHour;
  SeriesIndicators ind = quietIndicators(200);
  longSignal(ind, 60);
  const SimResult r = simulateWith(c, ind, "strategy1_refined", 0.1);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].ExitIndex, 132);
  EXPECT_EQ(r.trades[0].HoldBars, 72);
  EXPECT_EQ(r.trades[0].ExitReason, "time_stop");
  // The series ends first: the position closes at the end of the window.
  std::vector<Candle> shortSeries(c.begin(), c.begin() + 100);
  SeriesIndicators shortInd = quietIndicators(100);
  longSignal(shortInd, 60);
  const SimResult s = simulateWith(shortSeries, shortInd, "strategy1_refined", 0.1);
  ASSERT_EQ(s.trades.size(), 1u);
  EXPECT_EQ(s.trades[0].ExitIndex, 99);
  EXPECT_EQ(s.trades[0].ExitReason, "end_of_window");
}

TEST(Refined, ArmedLockFiresOnABarInsideThePriceRangeSeen) {
  // "3m": arm 3.8, floor 0.4. Entry at the close of bar 60; bar 61 dips (not armed), bar 62
  // reaches 1 % above the entry (armed, low above the floor), bar 63 stays inside the range
  // seen but its low is at or below the floor's price: the lock fires there. Once at
  // prices of about 100, once counted in the smallest subnormal step, where the lock's
  // price, 1251 steps for an entry of 1250, has no room for a margin around it.
  struct Case {
    const char* name;
    double unit;
    double entry;
    double bars[3][2];  // high and low of bars 61, 62 and 63, in units
  };
  const Case cases[] = {
      {"prices", 1, 100, {{100.3, 99.5}, {101, 100.5}, {100.9, 99.8}}},
      {"subnormal steps",
       std::numeric_limits<double>::denorm_min(),
       1250,
       {{1250, 1245}, {1260, 1255}, {1255, 1251}}},
  };
  for (const Case& tc : cases) {
    std::vector<Candle> c = flatCandles(100, tc.entry * tc.unit, kMin3);
    for (size_t k = 0; k < 3; ++k) {
      c[61 + k].High = tc.bars[k][0] * tc.unit;
      c[61 + k].Low = tc.bars[k][1] * tc.unit;
    }
    SeriesIndicators ind = quietIndicators(100);
    longSignal(ind, 60);
    const SimResult r = simulateWith(c, ind, "strategy1_refined", 0.1);
    ASSERT_EQ(r.trades.size(), 1u) << tc.name;
    EXPECT_EQ(r.trades[0].ExitIndex, 63) << tc.name;
    EXPECT_EQ(r.trades[0].ExitReason, "break_even_lock") << tc.name;
    EXPECT_EQ(r.trades[0].RealizedROI, 0.4) << tc.name;
  }
}

TEST(Exits, LevelsReachedAtPricesTheirProductsRoundAcross) {
  // A level's price, entry times (1 + level / 500), can round to the wrong side of the
  // first bar price worth the level, or overflow; the level is still reached on that bar.
  struct Case {
    const char* name;
    const char* strategy;
    double entry;
    double armedAt;  // from bar 51 on, every price sits here (0: stays at the entry)
    double high;     // bar 70's high and low
    double low;
    int64_t tpHits;
    const char* reason;
  };
  const double max = std::numeric_limits<double>::max();
  const Case cases[] = {
      // 0.11 * 1.02 rounds above 0.1122, whose ROI is 10.000000000000009.
      {"first level", "strategy1_baseline", 0.11, 0, 0.1122, 0.11, 1, "end_of_window"},
      // The lock's price rounds below a low whose ROI is 0.39999999999995595 ("3m" floor).
      {"armed lock", "strategy1_refined", 0x1.8fb853045670ap+9, 0x1.8fb853045670ap+9 * 1.01,
       0x1.8fb853045670ap+9 * 1.01, 0x1.900a2fdb95ff4p+9, 0, "break_even_lock"},
      // The first level's price overflows, yet the largest double is worth it.
      {"overflow", "strategy1_baseline", 0x1.f5f5f5f5f5f5fp+1023, 0, max, 0x1.f5f5f5f5f5f5fp+1023,
       1, "end_of_window"},
  };
  for (const Case& tc : cases) {
    // "1m" bars, where the refined long variant plans nothing, for the baseline.
    const bool refined = std::string_view(tc.strategy) == "strategy1_refined";
    std::vector<Candle> c = flatCandles(100, tc.entry, refined ? kMin3 : 60000);
    if (tc.armedAt != 0) {
      for (size_t i = 51; i < c.size(); ++i) c[i].High = c[i].Low = c[i].Close = tc.armedAt;
    }
    c[70].High = tc.high;
    c[70].Low = tc.low;
    SeriesIndicators ind = quietIndicators(100);
    longSignal(ind, 50);
    const SimResult r = simulateWith(c, ind, tc.strategy, 0.1);
    ASSERT_EQ(r.trades.size(), 1u) << tc.name;
    EXPECT_EQ(r.trades[0].TPHits, tc.tpHits) << tc.name;
    EXPECT_EQ(r.trades[0].ExitReason, tc.reason) << tc.name;
  }
}

TEST(Exits, ShortAfterANegativeLowStillTakesLevelsInsideThatRange) {
  // A negative low gives a short a meaningless negative best ROI and no level; a later low
  // of 85 lies inside the range seen so far but is worth all three levels.
  std::vector<Candle> c = flatCandles(100, 100, kMin3);
  c[61].Low = -50;
  c[62].Low = 85;
  SeriesIndicators ind = quietIndicators(100);
  shortSignal(ind, 60);
  const SimResult r = simulateWith(c, ind, "strategy2_baseline", 0.05);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].ExitIndex, 62);
  EXPECT_EQ(r.trades[0].ExitReason, "tp_full");
  EXPECT_EQ(r.trades[0].TPHits, 3);
}

// ---------------------------------------------------------------------------------------
// simulate on candles alone

// Closes falling ever faster for 60 bars, then rising 3 a bar: the histogram crosses
// above 0 on bar 61 with RSI near 30.
std::vector<Candle> reboundSeries(bool mirrored) {
  std::vector<Candle> c;
  double p = 200;
  for (int i = 0; i < 80; ++i) {
    p += i < 60 ? -(0.2 + 0.02 * i) : 3;
    const double close = mirrored ? 400 - p : p;
    c.push_back({kT0 + i * kMin3, close, close + 0.5, close - 0.5, close, 1});
  }
  return c;
}

TEST(Simulate, SteeredSeriesOpensOnTheHistogramCross) {
  const std::vector<Candle> up = reboundSeries(false);
  std::vector<double> closes;
  for (const Candle& k : up) closes.push_back(k.Close);
  const std::vector<double> r = rsi(closes, 14);
  const MacdSeries m = macd(closes, 12, 26, 9);
  ASSERT_GT(m.hist[60], m.hist[60] - 1);  // defined
  ASSERT_LE(m.hist[60], 0);
  ASSERT_GT(m.hist[61], 0);
  ASSERT_LE(r[61], 40);

  const SimResult lng = simulate(up, "strategy1_baseline", 0.5);
  ASSERT_EQ(lng.trades.size(), 1u);
  EXPECT_EQ(lng.trades[0].EntryIndex, 61);
  EXPECT_EQ(lng.trades[0].EntryPrice, up[61].Close);
  EXPECT_EQ(lng.trades[0].EntryRSI, round4(r[61]));
  EXPECT_EQ(lng.trades[0].EntryHist, round6(m.hist[61]));
  EXPECT_EQ(lng.trades[0].ExitReason, "tp_full");
  EXPECT_EQ(lng.trades[0].RealizedROI, 14.95);
  EXPECT_EQ(lng.metrics.WinRate, 1);
  // After a fall EMA(20) lies below 99.5% of EMA(50): the refined variant stays out.
  const std::vector<double> e20 = ema(closes, 20);
  const std::vector<double> e50 = ema(closes, 50);
  ASSERT_LT(e20[61], 0.995 * e50[61]);
  EXPECT_EQ(simulate(up, "strategy1_refined", 0.1).trades.size(), 0u);
  // The short variant sees no falling cross here, and takes the mirrored series instead.
  EXPECT_EQ(simulate(up, "strategy2_baseline", 0.05).trades.size(), 0u);
  const SimResult sht = simulate(reboundSeries(true), "strategy2_baseline", 0.5);
  ASSERT_EQ(sht.trades.size(), 1u);
  EXPECT_EQ(sht.trades[0].Side, "SHORT");
  EXPECT_EQ(sht.trades[0].EntryIndex, 61);
}

// ---------------------------------------------------------------------------------------
// Real candle windows

const std::vector<std::string> kFixtureBars = {"1m", "3m", "5m", "1H", "2H"};

TEST(SeriesIndicatorsTest, EqualTheIndicatorFunctionsBitForBitWithTheirEntryBars) {
  std::vector<std::vector<Candle>> inputs;
  for (const std::string& b : kFixtureBars) inputs.push_back(loadFixture(b));
  // Undefined and infinite closes at telling places: in a seed window, after every seed,
  // and between the MACD line's start and the signal's first value.
  for (size_t at : {5, 13, 18, 27, 40, 120}) {
    std::vector<Candle> c = loadFixture("1m");
    c[at].Close = kNaN;
    inputs.push_back(c);
  }
  std::vector<Candle> inf = loadFixture("3m");
  inf[70].Close = std::numeric_limits<double>::infinity();
  inputs.push_back(inf);
  inputs.push_back(std::vector<Candle>(inputs[0].begin(), inputs[0].begin() + 30));
  for (size_t k = 0; k < inputs.size(); ++k) {
    const std::vector<Candle>& c = inputs[k];
    std::vector<double> closes;
    for (const Candle& x : c) closes.push_back(x.Close);
    const SeriesIndicators ind = computeIndicators(c);
    const MacdSeries m = macd(closes, 12, 26, 9);
    const std::vector<double> r = rsi(closes, 14);
    const std::vector<double> e20 = ema(closes, 20);
    const std::vector<double> e50 = ema(closes, 50);
    ASSERT_EQ(ind.rsis.size(), c.size());
    std::vector<size_t> longBars;
    std::vector<size_t> shortBars;
    for (size_t i = 35; i < c.size(); ++i) {
      const double rv = r[i];
      const double h = m.hist[i];
      const double hp = m.hist[i - 1];
      if (std::isnan(rv) || std::isnan(h) || std::isnan(hp) || std::isnan(m.sig[i])) continue;
      if (rv <= 40 && hp <= 0 && h > 0) longBars.push_back(i);
      if (rv >= 60 && hp >= 0 && h < 0) shortBars.push_back(i);
    }
    // Every signal bar is planned, whether or not an earlier position is still open.
    std::vector<size_t> longPlanned;
    std::vector<size_t> shortPlanned;
    for (const PlannedTrade& p : ind.plan) {
      if (p.variant == Variant::BaselineLong)
        longPlanned.push_back(static_cast<size_t>(p.entryIdx));
      if (p.variant == Variant::Short) shortPlanned.push_back(static_cast<size_t>(p.entryIdx));
    }
    EXPECT_EQ(longPlanned, longBars) << "input " << k;
    EXPECT_EQ(shortPlanned, shortBars) << "input " << k;
    for (size_t i = 0; i < c.size(); ++i) {
      ASSERT_TRUE(sameBits(ind.rsis[i], r[i])) << "input " << k << " rsi at " << i;
      ASSERT_TRUE(sameBits(ind.sig[i], m.sig[i])) << "input " << k << " sig at " << i;
      ASSERT_TRUE(sameBits(ind.hist[i], m.hist[i])) << "input " << k << " hist at " << i;
      ASSERT_TRUE(sameBits(ind.ema20[i], e20[i])) << "input " << k << " ema20 at " << i;
      ASSERT_TRUE(sameBits(ind.ema50[i], e50[i])) << "input " << k << " ema50 at " << i;
    }
  }
}

bool sameTrade(const Trade& a, const Trade& b) {
  return a.Side == b.Side && a.EntryTime == b.EntryTime && a.ExitTime == b.ExitTime &&
         a.EntryIndex == b.EntryIndex && a.ExitIndex == b.ExitIndex && a.HoldBars == b.HoldBars &&
         sameBits(a.EntryPrice, b.EntryPrice) && sameBits(a.ExitPrice, b.ExitPrice) &&
         sameBits(a.EntryRSI, b.EntryRSI) && sameBits(a.EntryHist, b.EntryHist) &&
         sameBits(a.EntrySlope, b.EntrySlope) && sameBits(a.Confidence, b.Confidence) &&
         sameBits(a.MFE, b.MFE) && sameBits(a.MAE, b.MAE) &&
         sameBits(a.RealizedROI, b.RealizedROI) && a.TPHits == b.TPHits &&
         a.ExitReason == b.ExitReason;
}

TEST(RealData, EveryTradeKeepsItsInvariants) {
  size_t tradesSeen = 0;
  std::set<std::string> reasonsSeen;
  for (const std::string& b : kFixtureBars) {
    const std::vector<Candle> c = loadFixture(b);
    ASSERT_GE(c.size(), 80u) << b;
    const SeriesIndicators ind = computeIndicators(c);
    for (const std::string& strategy : kStrategies) {
      const bool refined = strategy == "strategy1_refined";
      for (double th : kThresholds) {
        const std::string where = b + " " + strategy + " " + std::to_string(th);
        const SimResult r = simulate(c, strategy, th);
        // Shared indicator series give the same result bit for bit.
        const SimResult shared = simulate(c, ind, strategy, th);
        ASSERT_EQ(r.trades.size(), shared.trades.size()) << where;
        for (size_t k = 0; k < r.trades.size(); ++k) {
          EXPECT_TRUE(sameTrade(r.trades[k], shared.trades[k])) << where << " trade " << k;
        }
        EXPECT_TRUE(sameBits(r.metrics.RealizedROI, shared.metrics.RealizedROI)) << where;
        EXPECT_TRUE(sameBits(r.metrics.MaxDrawdown, shared.metrics.MaxDrawdown)) << where;

        if (refined && !allowStrategy1Refined(detectInterval(c), th)) {
          EXPECT_TRUE(r.trades.empty()) << where;
          continue;
        }
        const double stop = refined ? refinedStop(detectInterval(c)) : 10;
        int64_t prevExit = -1;
        int64_t wins = 0;
        double total = 0;
        for (const Trade& t : r.trades) {
          ++tradesSeen;
          reasonsSeen.insert(t.ExitReason);
          EXPECT_EQ(t.Side, strategy == "strategy2_baseline" ? "SHORT" : "LONG") << where;
          EXPECT_GE(t.EntryIndex, 35) << where;
          EXPECT_GT(t.EntryIndex, prevExit) << where;  // positions never overlap
          EXPECT_EQ(t.HoldBars, t.ExitIndex - t.EntryIndex) << where;
          EXPECT_GE(t.HoldBars, 1) << where;
          EXPECT_LT(t.ExitIndex, static_cast<int64_t>(c.size())) << where;
          EXPECT_EQ(t.EntryTime, c[t.EntryIndex].OpenTime) << where;
          EXPECT_EQ(t.ExitTime, c[t.ExitIndex].OpenTime) << where;
          EXPECT_EQ(t.EntryPrice, roundPrice(c[t.EntryIndex].Close)) << where;
          EXPECT_GE(t.TPHits, 0) << where;
          EXPECT_LE(t.TPHits, 3) << where;
          EXPECT_GE(t.Confidence, round4(th)) << where;
          EXPECT_LE(t.Confidence, 1) << where;
          EXPECT_GE(t.MFE, 0) << where;
          EXPECT_LE(t.MAE, 0) << where;
          EXPECT_LE(t.MAE, t.RealizedROI) << where;
          EXPECT_LE(t.RealizedROI, t.MFE) << where;
          EXPECT_GE(t.RealizedROI, -stop) << where;
          EXPECT_LE(t.RealizedROI, 14.95) << where;
          if (t.ExitReason == "break_even_lock" || t.ExitReason == "time_stop") {
            EXPECT_TRUE(refined) << where << " " << t.ExitReason;
          } else {
            EXPECT_TRUE(t.ExitReason == "stop_loss" || t.ExitReason == "tp_full" ||
                        t.ExitReason == "end_of_window")
                << where << " " << t.ExitReason;
          }
          if (t.ExitReason == "tp_full") {
            EXPECT_EQ(t.RealizedROI, 14.95) << where;
          }
          if (t.ExitReason == "stop_loss" && t.TPHits == 0) {
            EXPECT_EQ(t.RealizedROI, -stop) << where;
          }
          if (t.ExitReason == "end_of_window") {
            EXPECT_EQ(t.ExitIndex, static_cast<int64_t>(c.size()) - 1) << where;
          }
          if (t.RealizedROI > 0) ++wins;
          total += t.RealizedROI;
          prevExit = t.ExitIndex;
        }
        EXPECT_EQ(r.metrics.Trades, static_cast<int64_t>(r.trades.size())) << where;
        EXPECT_EQ(r.metrics.Wins, wins) << where;
        EXPECT_EQ(r.metrics.Wins + r.metrics.Losses, r.metrics.Trades) << where;
        EXPECT_EQ(r.metrics.RealizedROI, round2(total)) << where;
        EXPECT_GE(r.metrics.MaxDrawdown, 0) << where;
      }
    }
  }
  // The windows are long enough to exercise the rules, not only the empty path.
  EXPECT_GT(tradesSeen, 20u);
  EXPECT_GE(reasonsSeen.size(), 3u);
}

}  // namespace
}  // namespace perpsweep

namespace perpsweep {
namespace {

// The bar loop written plainly: one threshold at a time, every bar that passes the gate is
// managed in full. The simulator plans each position once for all thresholds and passes
// over the bars on which nothing can happen; its results must equal these bit for bit.
SimResult everyBarManaged(const std::vector<Candle>& c, std::string_view strategy, double th) {
  const std::optional<sim::Settings> s = sim::prepareSettings(c, strategy, th);
  if (c.size() < static_cast<size_t>(kMinCandles) || !s) return {};
  const SeriesIndicators ind = computeIndicators(c);
  sim::Ledger ledger(c.size());
  std::optional<sim::Position> pos;
  for (size_t i = sim::kFirstBar; i < c.size(); ++i) {
    if (!sim::passesGate(ind.rsis[i], ind.hist[i], ind.hist[i - 1], ind.sig[i])) continue;
    const int64_t idx = static_cast<int64_t>(i);
    if (pos) {
      if (auto fill = sim::manageBar(*pos, c[i], idx, i == c.size() - 1, *s)) {
        ledger.close(*pos, c[i], idx, *fill);
        pos.reset();
      }
      continue;
    }
    const double r = ind.rsis[i], h = ind.hist[i], hPrev = ind.hist[i - 1];
    if (!sim::entryConditions(*s, r, h, hPrev, ind.ema20[i], ind.ema50[i])) continue;
    const sim::Score sc = sim::confidence(s->isShort, r, h, hPrev, c[i].Close);
    if (!(th <= sc.conf)) continue;
    pos = sim::openPosition(s->isShort ? sim::Side::Short : sim::Side::Long, c[i], idx, r, h, sc);
  }
  return ledger.finish();
}

TEST(RealData, QuietBarsSkippedGiveTheResultsOfEveryBarManaged) {
  std::vector<std::vector<Candle>> inputs;
  for (const std::string& b : kFixtureBars) inputs.push_back(loadFixture(b));
  // Prices that leave the region where ROI follows the price monotonically: a stretch of
  // zero and negative lows, and entries at a negative close.
  std::vector<Candle> odd = loadFixture("3m");
  for (size_t i = 150; i < 170; ++i) odd[i].Low = i % 2 ? 0.0 : -odd[i].Low;
  inputs.push_back(odd);
  std::vector<Candle> negative = loadFixture("1H");
  for (Candle& k : negative) {
    k.Open = -k.Open;
    k.Close = -k.Close;
    std::swap(k.High, k.Low);
    k.High = -k.High;
    k.Low = -k.Low;
  }
  inputs.push_back(negative);
  // Bars that contradict themselves: highs below their lows, and highs at or below zero
  // above positive lows, where a short's ROI turns at a price of zero.
  for (const char* b : {"3m", "1H"}) {
    std::vector<Candle> inverted = loadFixture(b);
    for (size_t i = 40; i < inverted.size(); i += 3) std::swap(inverted[i].High, inverted[i].Low);
    inputs.push_back(inverted);
    std::vector<Candle> belowZero = loadFixture(b);
    for (size_t i = 40; i < belowZero.size(); i += 7) {
      belowZero[i].High = i % 2 ? -belowZero[i].High : -std::numeric_limits<double>::infinity();
    }
    inputs.push_back(belowZero);
  }
  // Prices so small that they lose precision, and so large that ROI bounds overflow.
  for (double scale : {1e-310, 1e300}) {
    for (const char* b : {"3m", "1H"}) {
      std::vector<Candle> scaled = loadFixture(b);
      for (Candle& k : scaled) {
        k.Open *= scale;
        k.High *= scale;
        k.Low *= scale;
        k.Close *= scale;
      }
      inputs.push_back(scaled);
    }
  }
  size_t trades = 0;
  for (size_t n = 0; n < inputs.size(); ++n) {
    const std::vector<Candle>& c = inputs[n];
    for (const std::string& strategy : kStrategies) {
      for (double th : kThresholds) {
        const SimResult want = everyBarManaged(c, strategy, th);
        const SimResult got = simulate(c, strategy, th);
        const std::string where = std::to_string(n) + " " + strategy + " " + std::to_string(th);
        ASSERT_EQ(got.trades.size(), want.trades.size()) << where;
        for (size_t k = 0; k < got.trades.size(); ++k) {
          EXPECT_TRUE(sameTrade(got.trades[k], want.trades[k])) << where << " trade " << k;
        }
        EXPECT_TRUE(sameBits(got.metrics.RealizedROI, want.metrics.RealizedROI)) << where;
        EXPECT_TRUE(sameBits(got.metrics.MaxDrawdown, want.metrics.MaxDrawdown)) << where;
        trades += got.trades.size();
      }
    }
  }
  EXPECT_GT(trades, 100u);
}

}  // namespace
}  // namespace perpsweep

namespace perpsweep {
namespace {

// Every value that the candle decoder accepts reaches the simulator: prices at the ends
// of the double range, infinities, NaN, zero, negatives and subnormals, open times at the
// ends of the 64-bit range. None may cause undefined behaviour (the sanitizer build aborts
// on any), and the counts stay consistent.
TEST(Simulate, ExtremeAcceptedValuesAreSafe) {
  struct Case {
    const char* name;
    void (*change)(Candle& k, size_t i);
  };
  const Case cases[] = {
      {"huge", [](Candle& k,
                  size_t) { k.Open *= 1e300, k.High *= 1e300, k.Low *= 1e300, k.Close *= 1e300; }},
      {"tiny",
       [](Candle& k, size_t) {
         k.Open *= 1e-310, k.High *= 1e-310, k.Low *= 1e-310, k.Close *= 1e-310;
       }},
      {"negative",
       [](Candle& k, size_t) {
         k.Open = -k.Open, k.High = -k.High, k.Low = -k.Low, k.Close = -k.Close;
       }},
      {"zero lows",
       [](Candle& k, size_t i) {
         if (i % 3 == 0) k.Low = 0;
       }},
      {"infinite highs",
       [](Candle& k, size_t i) {
         if (i % 7 == 0) k.High = std::numeric_limits<double>::infinity();
       }},
      {"nan closes",
       [](Candle& k, size_t i) {
         if (i % 11 == 0) k.Close = std::numeric_limits<double>::quiet_NaN();
       }},
      {"max closes",
       [](Candle& k, size_t i) {
         if (i % 5 == 0) k.Close = std::numeric_limits<double>::max();
       }},
      {"time extremes",
       [](Candle& k, size_t i) {
         k.OpenTime = i == 0 ? INT64_MIN : INT64_MAX - 1000 + static_cast<int64_t>(i);
       }},
  };
  for (const char* bar : {"1H", "3m"}) {
    for (const Case& tc : cases) {
      std::vector<Candle> c = testing::fixtureCandles("BTC-USDT-SWAP", bar);
      for (size_t i = 0; i < c.size(); ++i) tc.change(c[i], i);
      for (const std::string& strategy : kStrategies) {
        for (double th : kThresholds) {
          SimResult r = simulate(c, strategy, th);
          EXPECT_EQ(r.metrics.Wins + r.metrics.Losses, r.metrics.Trades) << tc.name;
          EXPECT_EQ(static_cast<int64_t>(r.trades.size()), r.metrics.Trades) << tc.name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace perpsweep
