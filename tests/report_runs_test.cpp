// The report's figures over many runs, on data whose answer is known: instruments that move
// together within a market window, runs whose windows overlap, one snapshot, thin data,
// exact ties, figures independent of the sort and of the input's order, the readings over
// time (neighbouring runs, the best's top-decile share, the walk-forward), and runs of
// failure rows only, which count for none of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/grid.h"
#include "records/records.h"
#include "report/report.h"

namespace perpsweep::report {
namespace {

constexpr int64_t kHour = 3600 * 1000, kDay = 24 * kHour;
// 2026-01-05T00:00:00Z
constexpr int64_t kStart = 1767571200000;

std::string utc(int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One result row as the sweep writes it.
Row row(const std::string& runAt, const std::string& inst, const std::string& interval,
        const std::string& strategy, double threshold, double roi) {
  Row r;
  r.RunAt = runAt;
  r.Host = "h";
  r.InstID = inst;
  r.Interval = interval;
  r.Strategy = strategy;
  r.Threshold = threshold;
  r.Candles = 300;
  r.Metrics.RealizedROI = roi;
  r.Metrics.Trades = roi == 0 ? 0 : 1;
  r.Metrics.Wins = roi > 0 ? 1 : 0;
  r.Metrics.Losses = r.Metrics.Trades - r.Metrics.Wins;
  return r;
}

std::string line(const std::string& runAt, const std::string& inst, const std::string& interval,
                 const std::string& strategy, double threshold, double roi) {
  return *encodeRow(row(runAt, inst, interval, strategy, threshold, roi)) + "\n";
}

std::string instrument(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "I%03d-USDT-SWAP", i);
  return buf;
}

// Combination k of a synthetic grid: 8 thresholds of five interval-strategy pairs.
struct Key {
  std::string interval, strategy;
  double threshold;
};
Key comboKey(size_t k) {
  static const char* kPairs[][2] = {{"1m", "strategy1_baseline"},
                                    {"5m", "strategy2_baseline"},
                                    {"15m", "strategy1_baseline"},
                                    {"1h", "strategy2_baseline"},
                                    {"2h", "strategy1_baseline"}};
  return {kPairs[k / 8][0], kPairs[k / 8][1], kThresholds[k % 8]};
}

int64_t spanOf(const std::string& interval) {
  return kWindowBars * findInterval(interval)->spacingMs;
}

// A standard normal deviate that is a pure function of its key, so that rows of runs that
// share a stretch of bars can share its noise.
double normalAt(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  auto mix = [](uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  uint64_t h = mix(a + 0x9E3779B97F4A7C15ull);
  h = mix(h ^ (b + 0x632BE59BD9B4E019ull));
  h = mix(h ^ (c + 0x8CB92BA72F3D8DD7ull));
  h = mix(h ^ (d + 0x2545F4914F6CDD1Dull));
  const double u1 = (static_cast<double>(h >> 11) + 1) / 9007199254740993.0;
  const double u2 = static_cast<double>(mix(h) >> 11) / 9007199254740992.0;
  return std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
}

// A market without an edge: every row's ROI averages the noise of the stretches of bars its
// window covers (a quarter window each), so runs whose windows overlap share it. A part
// `share` of each stretch's variance is common to all instruments: per combination, or per
// interval and strategy (all thresholds of it).
struct Market {
  uint64_t seed = 1;
  int instruments = 20;
  size_t combos = 24;
  int runs = 40;
  int64_t spacing = 4 * kDay;
  double share = 0.1;
  bool perStrategy = false;
};

double marketRoi(const Market& m, size_t k, int inst, int64_t at) {
  const Key key = comboKey(k);
  const int64_t span = spanOf(key.interval), piece = span / 4;
  const uint64_t group = m.perStrategy ? k / 8 : k;
  double v = 0;
  for (int64_t j = (at - span) / piece; j * piece < at; ++j) {
    const double from = static_cast<double>(std::max(j * piece, at - span));
    const double to = static_cast<double>(std::min((j + 1) * piece, at));
    const double weight = (to - from) / static_cast<double>(span);
    const double own =
        normalAt(m.seed, k, static_cast<uint64_t>(inst) + 1, static_cast<uint64_t>(j));
    const double common = normalAt(m.seed, group + 1000, 0, static_cast<uint64_t>(j));
    v += weight * (std::sqrt(1 - m.share) * own + std::sqrt(m.share) * common);
  }
  return std::round(v * 10 * 100) / 100;
}

Reader marketData(const Market& m) {
  Reader d;
  uint32_t number = 0;
  for (int run = 0; run < m.runs; ++run) {
    const int64_t at = kStart + run * m.spacing;
    const std::string runAt = utc(at);
    for (int i = 0; i < m.instruments; ++i)
      for (size_t k = 0; k < m.combos; ++k) {
        const Key key = comboKey(k);
        d.addSweepRow("sweep.jsonl", ++number,
                      row(runAt, instrument(i), key.interval, key.strategy, key.threshold,
                          marketRoi(m, k, i, at)));
      }
  }
  EXPECT_TRUE(d.sums().Problems.empty()) << d.sums().Problems.front();
  return d;
}

Reader read(const std::vector<std::string>& lines) {
  Reader d;
  std::string text;
  for (const std::string& l : lines) text += l;
  d.addSweepText("sweep.jsonl", text);
  EXPECT_TRUE(d.sums().Problems.empty()) << d.sums().Problems.front();
  return d;
}

// A leaderboard with its belief.
struct Assessed {
  Leaderboard board;
  Belief belief;
};

Assessed assessed(Reader&& read, Column by, int64_t bootstrap = 200) {
  const Sums d = read.finish();
  Leaderboard r = aggregate(d, by);
  StatsOptions o;
  o.bootstrap = bootstrap;
  Belief b = assess(d, r, o);
  return {std::move(r), std::move(b)};
}

// Every figure of a report by combination, for comparing reports whatever their order.
struct Figures {
  std::map<std::string,
           std::tuple<std::optional<double>, std::optional<double>, std::optional<double>, double>>
      combos;
  std::optional<double> pbo;
  std::vector<double> logits;
  bool operator==(const Figures&) const = default;
};
Figures figures(const Assessed& r, bool withPbo = true) {
  Figures f;
  for (size_t i = 0; i < r.board.Combos.size(); ++i) {
    const Combo& c = r.board.Combos[i];
    const ComboBelief& b = r.belief.of(i);
    f.combos[c.Interval + " " + c.Strategy + " " + std::to_string(c.Threshold)] = {
        b.CILow, b.CIHigh, b.PAdj, c.MeanROI};
  }
  if (!withPbo) return f;
  f.pbo = r.belief.Overfit.pbo;
  f.logits = r.belief.Overfit.logits;
  std::sort(f.logits.begin(), f.logits.end());
  return f;
}

// Noise whose instruments move together, in runs far apart and in runs whose windows
// overlap: some combination looks significant in at most a tenth of the data sets, the best
// in sample is as likely as not to fall below the median out of sample, and the
// walk-forward's pick beats the next run's median about half the time.
TEST(Runs, CommonMarketMovesFindNothingMoreOftenThanTheLevel) {
  struct Case {
    const char* name;
    double share;
    bool perStrategy;
    int64_t spacing;
  };
  const std::vector<Case> cases = {
      {"10% per combination, runs apart", 0.1, false, 4 * kDay},
      {"30% per combination, runs apart", 0.3, false, 4 * kDay},
      {"30% per strategy, runs apart", 0.3, true, 4 * kDay},
      {"10% per combination, overlapping", 0.1, false, 6 * kHour},
      {"30% per combination, overlapping", 0.3, false, 6 * kHour},
      {"30% per strategy, overlapping", 0.3, true, 6 * kHour},
  };
  const int datasets = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int falseFinds = 0, pbos = 0, steps = 0;
    double pboSum = 0, aboveSum = 0;
    for (int seed = 1; seed <= datasets; ++seed) {
      Market m;
      m.seed = static_cast<uint64_t>(seed);
      m.share = c.share;
      m.perStrategy = c.perStrategy;
      m.spacing = c.spacing;
      const Belief r = assessed(marketData(m), Column::MeanROI).belief;
      bool any = false;
      for (const ComboBelief& combo : r.Combos) any |= combo.PAdj && *combo.PAdj < 0.05;
      falseFinds += any ? 1 : 0;
      if (r.Overfit.pbo) {
        pboSum += *r.Overfit.pbo;
        ++pbos;
      }
      if (r.Time.ShareAboveMedian) {
        aboveSum += *r.Time.ShareAboveMedian;
        ++steps;
      }
      EXPECT_GT(r.Family, 0);
    }
    std::printf("%s: false finds %d of %d, mean PBO %.3f, walk-forward above median %.3f\n", c.name,
                falseFinds, datasets, pboSum / std::max(pbos, 1), aboveSum / std::max(steps, 1));
    EXPECT_LE(falseFinds, datasets / 10);
    ASSERT_EQ(pbos, datasets);
    EXPECT_GT(pboSum / pbos, 0.35);
    EXPECT_LT(pboSum / pbos, 0.65);
    ASSERT_EQ(steps, datasets);
    EXPECT_GT(aboveSum / steps, 0.4);
    EXPECT_LT(aboveSum / steps, 0.6);
  }
}

// Daily runs whose 2h rows are copied from run to run for five days at a time, as runs
// that share most of their bars: an edge that exists only through overlap. The walk-forward
// and PBO must not read it as persistence.
TEST(Runs, OverlapIsNotPersistence) {
  double pboSum = 0, aboveSum = 0;
  const int datasets = 10;
  for (int seed = 1; seed <= datasets; ++seed) {
    Reader d;
    uint32_t number = 0;
    for (int run = 0; run < 64; ++run) {
      const std::string runAt = utc(kStart + run * kDay);
      for (int i = 0; i < 10; ++i)
        for (size_t k : {0, 1, 2, 3, 4, 5, 6, 7, 32, 33, 34, 35, 36, 37, 38, 39}) {
          const Key key = comboKey(k);
          const uint64_t stretch =
              key.interval == "2h" ? static_cast<uint64_t>(run / 5) : static_cast<uint64_t>(run);
          const double roi = std::round(500 * normalAt(static_cast<uint64_t>(seed), k,
                                                       static_cast<uint64_t>(i), stretch)) /
                             100;
          d.addSweepRow("sweep.jsonl", ++number,
                        row(runAt, instrument(i), key.interval, key.strategy, key.threshold, roi));
        }
    }
    const Belief r = assessed(std::move(d), Column::MeanROI).belief;
    ASSERT_TRUE(r.Overfit.pbo) << r.Overfit.why;
    ASSERT_TRUE(r.Time.ShareAboveMedian);
    pboSum += *r.Overfit.pbo;
    aboveSum += *r.Time.ShareAboveMedian;
    // The 2h combinations' windows overlap every neighbour's: they are not correlated.
    for (const RunPair& p : r.RunStability) EXPECT_LE(p.Combinations, 8);
  }
  EXPECT_GT(pboSum / datasets, 0.3);
  EXPECT_LT(aboveSum / datasets, 0.65);
}

// One run is one market window: no interval, no p-value, no PBO, and a verdict that says
// what a snapshot can and cannot show.
TEST(Runs, OneRunIsASnapshot) {
  Market m;
  m.runs = 1;
  m.instruments = 40;
  const auto [board, r] = assessed(marketData(m), Column::MeanROI);
  for (const ComboBelief& c : r.Combos) EXPECT_FALSE(c.CILow || c.PAdj);
  EXPECT_EQ(r.Family, 0);
  EXPECT_FALSE(r.Overfit.pbo);
  EXPECT_EQ(r.Overfit.why, "too few run times: 1, need 16");
  const std::string v = verdict(board, r);
  EXPECT_NE(v.find("\n  40 instruments in 1 market window: a snapshot shows what did well in "
                   "it, not\n  what will; replay the archive over more windows "
                   "(perpsweep-archive sweep)\n"),
            std::string::npos)
      << v;
  EXPECT_EQ(v.find("PBO"), std::string::npos) << v;
  auto j = nlohmann::json::parse(renderJson(board, r));
  EXPECT_EQ(j["market_windows"], nlohmann::json::parse(R"({"1m":1,"5m":1,"15m":1})"));
  EXPECT_TRUE(j["overfitting"]["pbo"].is_null());
  EXPECT_TRUE(j["overfitting"]["pbo_min"].is_null());
  EXPECT_TRUE(j["overfitting"]["pbo_max"].is_null());
  EXPECT_TRUE(j["overfitting"]["groupings"].is_null());
}

// A window is [run_at - W, run_at) counted from the epoch: runs exactly W apart fall in two
// windows, runs inside one block in one, whatever other runs there are.
TEST(Runs, MarketWindowsAreBlocksOfTheWindowSpan) {
  const int64_t span = spanOf("1m");  // five hours
  const int64_t block = kStart / span * span;
  std::vector<std::string> lines;
  for (int64_t at : {block, block + span - 1000, block + span, block + 3 * span})
    for (int i = 0; i < 3; ++i)
      lines.push_back(line(utc(at), instrument(i), "1m", "strategy1_baseline", 0.1, 1));
  const auto [board, r] = assessed(read(lines), Column::MeanROI);
  ASSERT_EQ(r.MarketWindows.size(), 1u);
  EXPECT_EQ(r.MarketWindows[0], std::make_pair(std::string("1m"), int64_t{3}));
  EXPECT_EQ(r.Combos[0].DistinctWindows, 3);
  EXPECT_NE(verdict(board, r).find("3 market windows: too few to tell skill from luck (need 8)"),
            std::string::npos)
      << verdict(board, r);
}

// Rows repeated at another time inside the same market windows add no evidence: the
// intervals and p-values are those of the rows once.
TEST(Runs, TheSameRowsTwiceInTheirWindowsGiveTheFiguresOfOnce) {
  Market m;
  m.runs = 12;
  m.spacing = 30 * kDay;  // every run in a window of its own, 2h included
  Reader once = marketData(m), twice;
  uint32_t number = 0;
  for (int run = 0; run < m.runs; ++run)
    for (int64_t shift : {int64_t{0}, int64_t{60000}})
      for (int i = 0; i < m.instruments; ++i)
        for (size_t k = 0; k < m.combos; ++k) {
          const int64_t at = kStart + run * m.spacing;
          const Key key = comboKey(k);
          twice.addSweepRow("sweep.jsonl", ++number,
                            row(utc(at + shift), instrument(i), key.interval, key.strategy,
                                key.threshold, marketRoi(m, k, i, at)));
        }
  Assessed a = assessed(std::move(once), Column::MeanROI),
           b = assessed(std::move(twice), Column::MeanROI);
  EXPECT_EQ(figures(a, false), figures(b, false));
  EXPECT_GT(a.belief.Family, 0);
  EXPECT_EQ(b.belief.Units, 20);
  EXPECT_NE(verdict(b.board, b.belief).find("20 instruments in 12 market windows"),
            std::string::npos)
      << verdict(b.board, b.belief);
}

// Enough rows are not enough: a combination needs 8 instruments and 8 market windows of
// its own.
TEST(Runs, ThinDataIsJudgedByInstrumentsAndWindows) {
  struct Case {
    int instruments, runs;
    bool figures;
  };
  for (const Case& c : std::vector<Case>{{7, 12, false}, {20, 7, false}, {8, 8, true}}) {
    SCOPED_TRACE(std::to_string(c.instruments) + " instruments, " + std::to_string(c.runs) +
                 " windows");
    Market m;
    m.instruments = c.instruments;
    m.runs = c.runs;
    m.spacing = 30 * kDay;
    const Belief r = assessed(marketData(m), Column::MeanROI).belief;
    for (const ComboBelief& combo : r.Combos) {
      EXPECT_EQ(combo.PAdj.has_value(), c.figures);
      EXPECT_EQ(combo.CILow.has_value(), c.figures);
    }
    EXPECT_EQ(r.Family, c.figures ? 24 : 0);
  }
}

// Sixteen combinations, each with one instrument's gain in one window among zeros, have
// t = 1 exactly: twelve over 30 instruments, four over 15, each in 8 windows. Whether a draw
// that gives one of them t = 1 exceeds must not be left to rounding, so all sixteen get the
// same p_adj.
TEST(Runs, EqualStatisticsGetEqualFigures) {
  std::vector<std::string> lines;
  for (int run = 0; run < 8; ++run)
    for (size_t k = 0; k < 16; ++k) {
      const Key key = comboKey(k);
      const int instruments = k < 12 ? 30 : 15;
      for (int i = 0; i < instruments; ++i) {
        const bool gain = run == 0 && i == static_cast<int>(k % 12);
        const double roi = gain ? 0.01 * static_cast<double>(k * 37 + 3) : 0;
        lines.push_back(line(utc(kStart + run * 30 * kDay), instrument(i), key.interval,
                             key.strategy, key.threshold, roi));
      }
    }
  const auto [board, r] = assessed(read(lines), Column::MeanROI, 2000);
  ASSERT_EQ(board.Combos.size(), 16u);
  for (size_t i = 0; i < board.Combos.size(); ++i) {
    const Combo& c = board.Combos[i];
    ASSERT_TRUE(r.Combos[i].PAdj);
    EXPECT_EQ(*r.Combos[i].PAdj, *r.Combos.front().PAdj) << c.Interval << " " << c.Threshold;
  }
}

// Means equal as fractions are equal: 0.1 and 0.2 average 0.15 exactly, so two combinations
// tie in the first run and share their rank.
TEST(Runs, TiedMeansShareTheirRank) {
  std::vector<std::string> lines;
  const double first[3][2] = {{0.1, 0.2}, {0.15, 0.15}, {1, 1}};
  for (int run = 0; run < 2; ++run)
    for (size_t k = 0; k < 3; ++k)
      for (int i = 0; i < 2; ++i) {
        const Key key = comboKey(k);
        const double roi = run == 0 ? first[k][i] : static_cast<double>(k + 1);
        lines.push_back(line(utc(kStart + run * kDay), instrument(i), key.interval, key.strategy,
                             key.threshold, roi));
      }
  const Belief r = assessed(read(lines), Column::MeanROI).belief;
  ASSERT_EQ(r.RunStability.size(), 1u);
  EXPECT_DOUBLE_EQ(*r.RunStability[0].Spearman, 1.5 / std::sqrt(3.0));
}

// The sort column, the order of the lines and their split into files change nothing.
TEST(Runs, FiguresDoNotDependOnTheSortOrTheInputOrder) {
  Market m;
  m.runs = 20;
  m.spacing = 12 * kHour;
  m.instruments = 12;
  std::vector<std::string> lines;
  for (int run = 0; run < m.runs; ++run)
    for (int i = 0; i < m.instruments; ++i)
      for (size_t k = 0; k < m.combos; ++k) {
        const int64_t at = kStart + run * m.spacing;
        const Key key = comboKey(k);
        // Many zeros, as in real files: ties in sample and out of sample.
        const double roi = (run + i + static_cast<int>(k)) % 3 == 0 ? 0 : marketRoi(m, k, i, at);
        lines.push_back(
            line(utc(at), instrument(i), key.interval, key.strategy, key.threshold, roi));
      }
  const Assessed base = assessed(read(lines), Column::MeanROI);
  ASSERT_TRUE(base.belief.Overfit.pbo) << base.belief.Overfit.why;
  ASSERT_GT(base.belief.Family, 0);
  const Figures want = figures(base);
  for (Column by : {Column::MedianROI, Column::Trades, Column::Interval, Column::WorstDrawdown})
    EXPECT_TRUE(figures(assessed(read(lines), by)) == want) << columnName(by);
  std::vector<std::string> shuffled = lines;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(5));
  Reader d;
  std::string a, b;
  for (size_t i = 0; i < shuffled.size(); ++i) (i % 2 ? a : b) += shuffled[i];
  d.addSweepText("b.jsonl", b);
  d.addSweepText("a.jsonl", a);
  const Assessed other = assessed(std::move(d), Column::MeanROI);
  EXPECT_TRUE(figures(other) == want);
  EXPECT_EQ(renderJson(other.board, other.belief), renderJson(base.board, base.belief));
}

// Runs in run_at order, whatever the time zone they were written in: 2026-01-01T06:00+08:00
// comes before 2026-01-01T00:00Z. Each run is paired with the next, over the combinations
// whose windows in the two do not overlap.
TEST(Runs, NeighbouringRunsInTimeOrderAndTheWalkForward) {
  std::vector<std::string> lines;
  std::vector<std::string> times;
  for (int run = 0; run < 25; ++run) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2026-01-%02dT%02d:00:00+08:00", run + 2, 6);
    times.push_back(buf);
  }
  times[0] = "2026-01-01T06:00:00+08:00";  // 2025-12-31T22:00Z
  times[1] = "2026-01-01T00:00:00Z";
  // Combination 0 leads every run by far; the others are noise around zero. In the run at
  // times[5] it falls to the bottom. Combinations 0-7 are 1m (5-hour windows), 8-11 are 5m
  // (25 hours: neighbouring daily runs overlap).
  std::mt19937_64 gen(1);
  std::uniform_int_distribution<int> noise(-300, 300);
  for (int run = 0; run < 25; ++run) {
    for (int i = 0; i < 10; ++i) {
      for (size_t k = 0; k < 12; ++k) {
        const Key key = comboKey(k);
        double roi = noise(gen) / 100.0;
        if (k == 0) roi = run == 5 ? -50 : 20;
        lines.push_back(line(times[static_cast<size_t>(run)], instrument(i), key.interval,
                             key.strategy, key.threshold, roi));
      }
    }
  }
  Reader d = read(lines);
  const auto [board, r] = assessed(std::move(d), Column::MeanROI);
  const OverTime& t = r.Time;
  ASSERT_EQ(t.Runs.size(), 25u);
  EXPECT_EQ(t.Runs[0].Run, times[0] + " h");
  EXPECT_EQ(t.Runs[1].Run, times[1] + " h");
  EXPECT_EQ(*t.Runs[1].Time - *t.Runs[0].Time, 2 * 3600 * 1000);
  ASSERT_EQ(r.RunStability.size(), 24u);
  EXPECT_EQ(r.RunStability[0].RunA, times[0] + " h");
  EXPECT_EQ(r.RunStability[23].RunB, times[24] + " h");
  // The first two runs are two hours apart: every window overlaps, no correlation. The next
  // two are 46 hours apart: every window is apart. The others are a day apart: the eight 1m
  // combinations, whose windows are five hours long.
  EXPECT_EQ(r.RunStability[0].Combinations, 0);
  EXPECT_FALSE(t.Runs[1].Spearman);
  EXPECT_EQ(r.RunStability[1].Combinations, 12);
  EXPECT_EQ(r.RunStability[2].Combinations, 8);
  EXPECT_TRUE(t.Runs[2].Spearman);
  EXPECT_EQ(t.Pairs, 23);

  // The leader is the best in 24 of 25 runs.
  EXPECT_DOUBLE_EQ(*t.BestTopDecileShare, 24.0 / 25);
  // Picks from the fourth run on, always the leader: 22 steps, one at the bottom.
  EXPECT_EQ(t.Steps, 22);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(t.Runs[i].Pick);
  for (size_t i = 3; i < 25; ++i) {
    ASSERT_TRUE(t.Runs[i].Pick) << i;
    EXPECT_EQ(board.Combos[*t.Runs[i].Pick].Key, board.Combos.front().Key);
    EXPECT_EQ(*t.Runs[i].PickRank, i == 5 ? 12 : 1) << i;
    EXPECT_EQ(*t.Runs[i].PickROI, i == 5 ? -50 : 20) << i;
  }
  EXPECT_DOUBLE_EQ(*t.MeanNextROI, (21 * 20.0 - 50) / 22);
  EXPECT_EQ(*t.MedianNextRank, 1);
  EXPECT_DOUBLE_EQ(*t.ShareAboveMedian, 21.0 / 22);
  // The leaders' lines and the first one's band within each run.
  ASSERT_EQ(t.Leaders.size(), 5u);
  EXPECT_EQ(*t.Runs[0].Leaders[0], 20);
  EXPECT_EQ(*t.Runs[0].BandLow, 20);
  EXPECT_EQ(*t.Runs[0].BandHigh, 20);

  auto j = nlohmann::json::parse(renderJson(board, r));
  EXPECT_EQ(j["resampling_units"], nlohmann::json::parse(R"(["instrument","market_window"])"));
  EXPECT_EQ(j["run_stability_summary"]["pairs"], 23);
  EXPECT_TRUE(j["run_stability_summary"]["median"].is_number());
  EXPECT_EQ(j["walk_forward"]["steps"], 22);
  EXPECT_EQ(j["walk_forward"]["median_next_rank"], 1);
  EXPECT_EQ(j["overfitting"]["groupings"], 1);
  EXPECT_EQ(j["overfitting"]["groups"], 8);
  EXPECT_EQ(j["overfitting"]["pbo_min"], j["overfitting"]["pbo"]);
  EXPECT_EQ(j["overfitting"]["pbo_max"], j["overfitting"]["pbo"]);
  const std::string v = verdict(board, r);
  EXPECT_NE(v.find("\n  walk-forward: the best-so-far averaged +16.82% in the next run over 22 "
                   "steps,\n  above the median in 95%\n"),
            std::string::npos)
      << v;
}

// The walk-forward's past leaves out rows whose windows reach into the run it picks for. In
// daily runs, a 5m row (a 25-hour window) of the day before overlaps the next run's: its
// +100 there must not make the 5m combination the pick for the fourth run.
TEST(Runs, TheWalkForwardPicksOnRowsWhoseWindowsHaveEnded) {
  std::vector<std::string> lines;
  for (int run = 0; run < 4; ++run)
    for (int i = 0; i < 2; ++i) {
      const Key oneMinute = comboKey(0), fiveMinute = comboKey(8);
      lines.push_back(line(utc(kStart + run * kDay), instrument(i), oneMinute.interval,
                           oneMinute.strategy, oneMinute.threshold, 1));
      lines.push_back(line(utc(kStart + run * kDay), instrument(i), fiveMinute.interval,
                           fiveMinute.strategy, fiveMinute.threshold, run == 2 ? 100 : 0));
    }
  const auto [board, r] = assessed(read(lines), Column::MeanROI);
  ASSERT_TRUE(r.Time.Runs[3].Pick);
  EXPECT_EQ(board.Combos[*r.Time.Runs[3].Pick].Interval, "1m");
  EXPECT_EQ(r.Time.Steps, 1);
}

// A replay whose range ran past the archive's end: runs with result rows up to the end, then
// 29 runs six hours apart of the stale windows' failure rows only. Those runs are no market
// window and no run with figures: the readings over time, the walk-forward and PBO are those
// of the runs with rows.
TEST(Runs, RunsOfFailureRowsOnlyAreNoMarketWindow) {
  Market m;
  m.runs = 20;
  Reader windows = marketData(m);
  Reader stale = marketData(m);
  const int64_t end = kStart + (m.runs - 1) * m.spacing + kHour;
  std::string text;
  for (int run = 0; run < 29; ++run)
    for (int i = 0; i < m.instruments; ++i)
      for (const char* interval : {"1m", "5m", "15m"}) {
        Row r;
        r.RunAt = utc(end + kDay + run * 6 * kHour);
        r.Host = "h";
        r.InstID = instrument(i);
        r.Interval = interval;
        r.Error = "archive ends at " + utc(end);
        text += *encodeRow(r) + "\n";
      }
  stale.addSweepText("stale.jsonl", text);
  ASSERT_TRUE(stale.sums().Problems.empty()) << stale.sums().Problems.front();
  const Assessed a = assessed(std::move(windows), Column::MeanROI),
                 b = assessed(std::move(stale), Column::MeanROI);
  EXPECT_EQ(b.board.FailureRows, 29 * 20 * 3);
  using Windows = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(b.belief.MarketWindows, (Windows{{"1m", 20}, {"5m", 20}, {"15m", 20}}));
  EXPECT_EQ(b.belief.Time.Runs.size(), 20u);
  EXPECT_EQ(b.belief.Time.Steps, a.belief.Time.Steps);
  EXPECT_EQ(b.belief.Time.Pairs, a.belief.Time.Pairs);
  ASSERT_TRUE(b.belief.Overfit.pbo);
  EXPECT_TRUE(figures(b) == figures(a));
  EXPECT_EQ(verdict(b.board, b.belief), verdict(a.board, a.belief));
}

}  // namespace
}  // namespace perpsweep::report
