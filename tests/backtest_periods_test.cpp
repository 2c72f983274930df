// A backtest slot's periods worked by hand: a long held across two period ends with a
// take-profit level in the first, a short across one (the contract's P&L), fills at a period
// end, funding at a period end; and on real series, the periods add up to the trades, and no
// position opens before the first entry bar.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backtest/periods.h"
#include "common/grid.h"
#include "support/fixtures.h"

namespace perpsweep::backtest {
namespace {

constexpr int64_t kHour = 3600000;

// Six 1h bars from 0 with these closes; each opens at the close before.
std::vector<Candle> bars(const std::vector<double>& closes) {
  std::vector<Candle> out;
  double open = closes.front();
  for (size_t i = 0; i < closes.size(); ++i) {
    const double c = closes[i];
    out.push_back({static_cast<int64_t>(i) * kHour, open, std::max(open, c) + 1,
                   std::min(open, c) - 1, c, 10});
    open = c;
  }
  return out;
}

PositionFills position(bool isShort, std::vector<PositionFill> fills, int64_t exitBar,
                       bool atClose) {
  PositionFills f;
  f.isShort = isShort;
  f.leverage = 5;
  for (const PositionFill& x : fills) f.at[f.count++] = x;
  f.exitBar = exitBar;
  f.exitAtClose = atClose;
  return f;
}

const Periods kTwoHours{2 * kHour, 0, 6 * kHour};

TEST(Periods, ALongHeldAcrossTwoPeriodEndsWithALevelInTheFirst) {
  const std::vector<Candle> c = bars({100, 101, 103, 104, 98, 97});
  // Entry at bar 0's close, 0.34 taken at 102 on bar 1, the rest stopped at 99 inside bar 4.
  const PositionFills f = position(false,
                                   {{PositionFill::Entry, 1, 100, 0},
                                    {PositionFill::TakeProfit, 0.34, 102, 1},
                                    {PositionFill::Exit, 0.66, 99, 4}},
                                   4, false);
  const CostRates rates;
  FundingSchedule funding;
  funding.times = {2 * kHour, 4 * kHour};  // the end of the first period, the exit's open
  funding.rates = {0.001, 0.001};
  funding.known = {{0, 6 * kHour}};
  const auto p = periodsOf(c, kHour, {&f}, kTwoHours, &rates, &funding);
  ASSERT_EQ(p.size(), 3u);
  // The level's 3.4 and the mark of the 0.66 left at 101; then at 104; then the stop's -3.3.
  EXPECT_NEAR(p[0].pnl, 3.4 + 3.3, 1e-9);
  EXPECT_NEAR(p[1].pnl, 13.2 - 3.3, 1e-9);
  EXPECT_NEAR(p[2].pnl, -3.3 - 13.2, 1e-9);
  EXPECT_NEAR(p[0].pnl + p[1].pnl + p[2].pnl, 3.4 - 3.3, 1e-9);
  // Fees and slippage of each fill in its bar's period.
  EXPECT_NEAR(p[0].fees, 0.25 + 0.34 * 1.02 * 2 * 0.05, 1e-12);
  EXPECT_NEAR(p[0].slippage, 0.1, 1e-12);
  EXPECT_NEAR(p[2].fees, 0.66 * 0.99 * 5 * 0.05, 1e-12);
  EXPECT_NEAR(p[2].slippage, 0.66 * 0.99 * 2 * 0.05, 1e-12);
  EXPECT_EQ(p[1].fees, 0);
  const FillCosts whole = costsOf(f, rates);
  EXPECT_NEAR(p[0].fees + p[2].fees, whole.Fees, 1e-12);
  // Funding at 2h, the first period's end, belongs to the second: 0.66 open (the level's bar
  // has closed), at bar 1's close. None at 4h: the stop filled inside bar 4, from its open.
  EXPECT_EQ(p[0].funding, 0);
  EXPECT_NEAR(p[1].funding, 0.66 * 0.001 * 5 * 100 * 1.01, 1e-12);
  EXPECT_EQ(p[2].funding, 0);
  EXPECT_NEAR(p[1].funding, fundingOf(f, c, kHour, funding).FundingROI, 1e-12);
  // Held from bar 0's close (1h) to bar 4's open (4h).
  EXPECT_DOUBLE_EQ(p[0].exposure, 0.5);
  EXPECT_DOUBLE_EQ(p[1].exposure, 1);
  EXPECT_DOUBLE_EQ(p[2].exposure, 0);
  EXPECT_EQ(p[0].trades, 1);
  EXPECT_EQ(p[2].closed, 1);
  EXPECT_EQ(p[0].closed + p[1].closed, 0);
  const double net = 0.1 - whole.Fees - whole.Slippage - p[1].funding;
  EXPECT_EQ(p[2].netWins, net > 0 ? 1 : 0);
  EXPECT_NEAR(p[2].netProfit + p[2].netLoss, net, 1e-12);
  EXPECT_NEAR(p[0].net() + p[1].net() + p[2].net(), net, 1e-9);
  for (const PeriodFigures& x : p) EXPECT_EQ(x.candles, 2);
}

// A short entered at the first period's very end and closed at a bar's close in the next: the
// contract pays (1 - P / E) x leverage x 100, not the sweep's (E / P - 1).
TEST(Periods, AShortAcrossOnePeriodEndPaysTheContractsPnl) {
  const std::vector<Candle> c = bars({100, 100, 98, 99, 99, 99});
  const PositionFills f =
      position(true, {{PositionFill::Entry, 1, 100, 1}, {PositionFill::Exit, 1, 98, 2}}, 2, true);
  const auto p = periodsOf(c, kHour, {&f}, kTwoHours, nullptr, nullptr);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].pnl, 0);  // entered at the close it is marked at
  EXPECT_NEAR(p[1].pnl, 10, 1e-9);
  EXPECT_EQ(p[0].trades, 1);
  EXPECT_EQ(p[1].closed, 1);
  EXPECT_DOUBLE_EQ(p[0].exposure, 0);
  EXPECT_DOUBLE_EQ(p[1].exposure, 0.5);  // from 2h to bar 2's close at 3h
  EXPECT_EQ(p[0].fees + p[1].fees, 0);   // no costs asked
  EXPECT_NEAR(contractPnl(true, 1, 100, 98, 5), 10, 1e-12);
  EXPECT_NEAR(contractPnl(false, 0.5, 100, 98, 5), -5, 1e-12);
}

// Periods are epoch-aligned and cut to the range; a period without bars has no row.
TEST(Periods, AlignedToTheEpochAndCutToTheRange) {
  std::vector<Candle> c = bars({100, 101, 102, 103, 104, 105});
  c.erase(c.begin() + 2, c.begin() + 4);  // no bar in [2h, 4h)
  const Periods range{2 * kHour, kHour, 5 * kHour};
  const auto p = periodsOf(c, kHour, {}, range, nullptr, nullptr);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].start, kHour);
  EXPECT_EQ(p[0].end, 2 * kHour);
  EXPECT_EQ(p[0].candles, 1);
  EXPECT_EQ(p[1].start, 4 * kHour);
  EXPECT_EQ(p[1].end, 5 * kHour);
  EXPECT_EQ(p[1].candles, 1);
}

// On real series, every simulation's periods add up to its trades: the contract's P&L of
// the fills, their costs and their funding; and no position opens before the first entry.
TEST(Periods, OnRealSeriesThePeriodsAddUpToTheTrades) {
  const CostRates rates;
  for (const char* bar : {"1m", "3m", "5m", "1H", "2H"}) {
    const std::vector<Candle> c = testing::fixtureCandles("BTC-USDT-SWAP", bar);
    ASSERT_GE(c.size(), static_cast<size_t>(kMinCandles));
    const int64_t spacing = c[1].OpenTime - c[0].OpenTime;
    FundingSchedule funding;
    for (int64_t t = c.front().OpenTime / (8 * kHour) * 8 * kHour; t <= c.back().OpenTime;
         t += kHour) {
      funding.times.push_back(t);
      funding.rates.push_back(((t / kHour) % 7 - 3) * 1e-4);
    }
    funding.known = {{c.front().OpenTime, c.back().OpenTime + spacing}};
    const size_t firstEntry = c.size() / 2;
    const SeriesIndicators ind = computeIndicators(c, firstEntry);
    const SeriesIndicators all = computeIndicators(c);
    size_t later = 0;
    for (const PlannedTrade& t : all.plan) later += t.entryIdx >= static_cast<int64_t>(firstEntry);
    EXPECT_EQ(ind.plan.size(), later) << bar << ": the plan past the first entry is the same";
    const Periods periods{2 * kHour, c.front().OpenTime, c.back().OpenTime + spacing};
    for (const char* strategy : {"strategy1_baseline", "strategy2_baseline"}) {
      for (double th : kThresholds) {
        std::vector<const PositionFills*> fills;
        double pnl = 0, fees = 0, slippage = 0, paid = 0;
        for (const PlannedTrade* t : takenPositions(c, ind, strategy, th)) {
          EXPECT_GE(t->entryIdx, static_cast<int64_t>(firstEntry));
          fills.push_back(&t->fills);
          for (size_t k = 1; k < t->fills.count; ++k)
            pnl += contractPnl(t->fills.isShort, t->fills.at[k].fraction, t->fills.at[0].price,
                               t->fills.at[k].price, t->fills.leverage);
          const FillCosts fc = costsOf(t->fills, rates);
          fees += fc.Fees;
          slippage += fc.Slippage;
          paid += fundingOf(t->fills, c, spacing, funding).FundingROI;
        }
        const auto p = periodsOf(c, spacing, fills, periods, &rates, &funding);
        PeriodFigures sum;
        for (const PeriodFigures& x : p) {
          sum.pnl += x.pnl;
          sum.fees += x.fees;
          sum.slippage += x.slippage;
          sum.funding += x.funding;
          sum.trades += x.trades;
          sum.closed += x.closed;
          sum.candles += x.candles;
          EXPECT_GE(x.exposure, 0);
          EXPECT_LE(x.exposure, 1 + 1e-12);
        }
        const std::string what = std::string(bar) + " " + strategy + " " + std::to_string(th);
        EXPECT_NEAR(sum.pnl, pnl, 1e-9) << what;
        EXPECT_NEAR(sum.fees, fees, 1e-9) << what;
        EXPECT_NEAR(sum.slippage, slippage, 1e-9) << what;
        EXPECT_NEAR(sum.funding, paid, 1e-9) << what;
        EXPECT_EQ(sum.trades, static_cast<int64_t>(fills.size())) << what;
        EXPECT_EQ(sum.closed, static_cast<int64_t>(fills.size())) << what;
        EXPECT_EQ(sum.candles, static_cast<int64_t>(c.size())) << what;
      }
    }
  }
}

}  // namespace
}  // namespace perpsweep::backtest
