// A run's totals: adding them up and rounding them for the summary.
#include "records/record.h"

#include "common/common.h"

namespace perpsweep {

void RunTotals::add(const Metrics& m) {
  // Counts the simulation even when it made no trades. Failed is left alone, so failure rows have
  // to be counted by the caller.
  ++Combos;
  Trades += m.Trades;
  Wins += m.Wins;
  Losses += m.Losses;
  RealizedROI += m.RealizedROI;
  if (m.Net) {
    NetROI += m.Net->NetROI;
    Fees += m.Net->Fees;
    Slippage += m.Net->Slippage;
  }
  if (m.Funding) {
    Funding.FundingROI += m.Funding->FundingROI;
    Funding.FundingUnknownTrades += m.Funding->FundingUnknownTrades;
  }
}

// Adds unrounded sums. Double addition depends on order, so merging the same parts in another
// order can change the last bits.
RunTotals& RunTotals::operator+=(const RunTotals& o) {
  Combos += o.Combos;
  Failed += o.Failed;
  Trades += o.Trades;
  Wins += o.Wins;
  Losses += o.Losses;
  RealizedROI += o.RealizedROI;
  NetROI += o.NetROI;
  Fees += o.Fees;
  Slippage += o.Slippage;
  Funding.FundingROI += o.Funding.FundingROI;
  Funding.FundingUnknownTrades += o.Funding.FundingUnknownTrades;
  return *this;
}

RunTotals RunTotals::rounded() const {
  // Works on a copy, so the running sums keep their full precision: three figures of 0.004 add up
  // to 0.012 and round to 0.01, while rounding each first would give 0.
  RunTotals r = *this;
  for (double* x : {&r.RealizedROI, &r.NetROI, &r.Fees, &r.Slippage, &r.Funding.FundingROI})
    *x = round2(*x);
  return r;
}

void RunTotals::into(Summary& s) const {
  s.Combos = Combos;
  s.Failed = Failed;
  s.Trades = Trades;
  s.Wins = Wins;
  s.Losses = Losses;
  s.RealizedROI = RealizedROI;
  // The caller must have created Costs beforehand, or these sums are dropped. They are set one by
  // one so that the fee and slippage rates beside them survive.
  if (s.Costs) {
    s.Costs->NetROI = NetROI;
    s.Costs->Fees = Fees;
    s.Costs->Slippage = Slippage;
  }
  if (s.Funding) *s.Funding = Funding;
}

}  // namespace perpsweep
