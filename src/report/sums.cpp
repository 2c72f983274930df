// Adding result rows into the report's sums: each row's figures into its combination, its
// member (combination and instrument), its market window and its run, before costs and net
// of them.
#include "report/sums.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "report/stats.h"

namespace perpsweep::report {
namespace {

// Adds x to a count, which stops at the int64 range rather than wrap.
void addSaturated(int64_t& sum, int64_t x) {
  if (__builtin_add_overflow(sum, x, &sum)) sum = x < 0 ? INT64_MIN : INT64_MAX;
}

// Adds one value to an optional sum; a sum that passes the int64 range stays empty.
void addCount(std::optional<int64_t>& sum, int64_t x) {
  int64_t r;
  if (sum && !__builtin_add_overflow(*sum, x, &r))
    sum = r;
  else
    sum.reset();
}

// The figures of a row that one set of sums adds up: gross, or net of costs.
struct Figures {
  double roi = 0;
  int64_t trades = 0, wins = 0;
  double drawdown = 0;
};

// Adds a row's figures into one set of sums.
void addFigures(Tallies& t, const Figures& f, const RowPlace& at) {
  const std::optional<int64_t> h = hundredths(f.roi);
  if (at.combo >= t.Combos.size()) t.Combos.resize(at.combo + 1);
  ComboTally& c = t.Combos[at.combo];
  ++c.Rows;
  addCount(c.Trades, f.trades);
  addCount(c.Wins, f.wins);
  c.TradesSum += static_cast<double>(f.trades);
  c.WinsSum += static_cast<double>(f.wins);
  c.Roi.add(h);
  if (f.roi > 0) ++c.Profitable;
  c.WorstDrawdown = std::max(c.WorstDrawdown, f.drawdown);
  ++c.Values[std::bit_cast<uint64_t>(f.roi + 0.0)];

  if (at.member >= t.Members.size()) t.Members.resize(at.member + 1);
  MemberTally& mt = t.Members[at.member];
  mt.Combo = at.combo;
  mt.Inst = at.inst;
  addCount(mt.Trades, f.trades);
  addCount(mt.Wins, f.wins);
  mt.RoiTotal += f.roi;
  mt.Roi.add(h);
  mt.WorstDrawdown = std::max(mt.WorstDrawdown, f.drawdown);

  if (at.window) t.WindowCells[uint64_t{at.member} << 32 | *at.window].add(h);
  t.RunCells[uint64_t{at.combo} << 32 | at.run].add(h);
}

}  // namespace

void RoiSum::add(std::optional<int64_t> h) {
  ++Rows;
  if (!h || !Exact || __builtin_add_overflow(Sum, *h, &Sum)) Exact = false;
}

int compareMeans(const RoiSum& a, const RoiSum& b) {
  const __int128 x = static_cast<__int128>(a.Sum) * b.Rows;
  const __int128 y = static_cast<__int128>(b.Sum) * a.Rows;
  return x < y ? -1 : x > y ? 1 : 0;
}

void RunSum::add(std::optional<int64_t> h) {
  Roi.add(h);
  if (Roi.Exact) Squares += static_cast<__int128>(*h) * *h;
}

void Sums::addResult(const Metrics& m, const RowPlace& at, Tallies* net) {
  ++ResultRows;
  ++RunKeys[at.run].Rows;
  addFigures(*this, {m.RealizedROI, m.Trades, m.Wins, m.MaxDrawdown}, at);
  ++(m.Net ? RowsWithCosts : RowsWithoutCosts);
  if (m.Net) ++(m.Funding ? RowsWithFunding : RowsWithoutFunding);
  if (m.Funding) {
    addSaturated(FundingTrades, m.Trades);
    addSaturated(FundingUnknownTrades, m.Funding->FundingUnknownTrades);
  }
  if (m.Net && net)
    addFigures(*net, {m.Net->NetROI, m.Trades, m.Net->NetWins, m.Net->NetMaxDrawdown}, at);
}

void Sums::rankNet(Tallies net) {
  net.Combos.resize(ComboKeys.size());
  for (size_t k = 0; k < ComboKeys.size(); ++k) net.Combos[k].Gross = Combos[k].Roi;
  static_cast<Tallies&>(*this) = std::move(net);
  Basis = RoiBasis::Net;
}

}  // namespace perpsweep::report
