// How far to believe the leaderboard: the combinations' sums become resampling samples (a
// unit is an instrument, with its rows of every run, and independently a market window), the
// statistics come back as the belief's own figures, and the runs in time order give the
// readings over time.
#include "report/belief.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <tuple>
#include <unordered_map>

#include "common/grid.h"

namespace perpsweep::report {
namespace {

// Grid order for breaking ties between combinations: interval, strategy, threshold.
bool gridOrder(const Combo& a, const Combo& b) {
  return std::make_tuple(intervalRank(a.Interval), std::string_view(a.Interval),
                         strategyRank(a.Strategy), std::string_view(a.Strategy), a.Threshold) <
         std::make_tuple(intervalRank(b.Interval), std::string_view(b.Interval),
                         strategyRank(b.Strategy), std::string_view(b.Strategy), b.Threshold);
}

// The median and quartiles of values (reordered).
void quartiles(std::vector<double> v, std::optional<double>& q1, std::optional<double>& median,
               std::optional<double>& q3) {
  if (v.empty()) return;
  q1 = quantile(v, 0.25);
  median = quantile(v, 0.5);
  q3 = quantile(v, 0.75);
}

// The two-sided normal quantile of a confidence level, such as 1.96 for 0.95.
double normalQuantile(double level) {
  double lo = 0, hi = 40;
  for (int i = 0; i < 200; ++i) {
    const double z = (lo + hi) / 2;
    (std::erfc(z / std::sqrt(2.0)) > 1 - level ? lo : hi) = z;
  }
  return (lo + hi) / 2;
}

// The normal interval of a run's mean over its rows, in percent; empty for fewer than two
// rows or sums that are not exact.
std::optional<std::pair<double, double>> runBand(const RunSum& run, double z) {
  const RoiSum& s = run.Roi;
  if (s.Rows < 2 || !s.Exact) return std::nullopt;
  const __int128 n = s.Rows, sum = s.Sum;
  const __int128 limit = __int128{1} << 62;
  if (sum > limit || sum < -limit || run.Squares > limit * limit / n) return std::nullopt;
  // n * sum(x^2) - sum(x)^2 is exact, so equal values have no spread at all.
  const double spread = static_cast<double>(n * run.Squares - sum * sum);
  const double nd = static_cast<double>(s.Rows);
  const double se = std::sqrt(std::max(0.0, spread) / (nd * (nd - 1))) / std::sqrt(nd);
  const double mean = static_cast<double>(s.Sum) / nd;
  const double half = z * se;
  return std::make_pair((mean - half) / 100, (mean + half) / 100);
}

// A combination's rows in the timed runs, in time order, with running sums: its mean over
// the runs up to a time.
struct History {
  std::vector<int64_t> times;
  std::vector<RoiSum> upTo;  // sums over the runs up to and including each
  // The sums over the runs at or before t.
  RoiSum before(int64_t t) const {
    const size_t n =
        static_cast<size_t>(std::upper_bound(times.begin(), times.end(), t) - times.begin());
    return n == 0 ? RoiSum{} : upTo[n - 1];
  }
};

// Everything over time, from the sums by combination and run. Combinations are positions
// in board.Combos; usable ones have exact sums; span is each one's window span (0: none).
struct TimeInput {
  const std::vector<size_t>& grid;
  const std::vector<size_t>& comboOf;  // combination key -> position in board.Combos
  const std::vector<bool>& usable;
  const std::vector<int64_t>& span;
};

// The readings over time: each run against the next, the overall best's rank in each run,
// the walk-forward pick, and the splits over time for PBO.
void readOverTime(Belief& belief, const Sums& d, const Leaderboard& board, const TimeInput& in,
                  const StatsOptions& options) {
  OverTime& t = belief.Time;
  const std::vector<size_t>& grid = in.grid;
  // Runs with result rows, in run_at order (then by text); runs whose time cannot be read
  // come last.
  std::vector<uint32_t> runs;
  for (uint32_t i = 0; i < d.RunKeys.size(); ++i)
    if (d.RunKeys[i].Rows > 0) runs.push_back(i);
  std::sort(runs.begin(), runs.end(), [&](uint32_t a, uint32_t b) {
    const RunKey& x = d.RunKeys[a];
    const RunKey& y = d.RunKeys[b];
    return std::make_tuple(!x.Time, x.Time.value_or(0), std::string_view(x.RunAt),
                           std::string_view(x.Host)) < std::make_tuple(!y.Time, y.Time.value_or(0),
                                                                       std::string_view(y.RunAt),
                                                                       std::string_view(y.Host));
  });
  const size_t R = runs.size(), K = board.Combos.size();
  size_t timed = 0;  // the first `timed` runs have a time
  while (timed < R && d.RunKeys[runs[timed]].Time) ++timed;
  std::vector<size_t> position(d.RunKeys.size());
  for (size_t i = 0; i < R; ++i) position[runs[i]] = i;
  const std::vector<size_t>& comboOf = in.comboOf;
  auto timeOf = [&](size_t i) { return *d.RunKeys[runs[i]].Time; };

  // Each run's sums per combination, combinations in grid order, and its instruments.
  std::vector<std::vector<std::pair<size_t, RoiSum>>> perRun(R);
  std::vector<size_t> gridRank(K);
  for (size_t i = 0; i < grid.size(); ++i) gridRank[grid[i]] = i;
  for (const auto& [key, run] : d.RunCells) {
    const RoiSum& sum = run.Roi;
    const size_t c = comboOf[key >> 32];
    if (!in.usable[c] || sum.Rows == 0) continue;
    perRun[position[key & 0xFFFFFFFF]].emplace_back(c, RoiSum{sum.Rows, sum.Sum});
  }
  for (auto& v : perRun)
    std::sort(v.begin(), v.end(),
              [&](const auto& a, const auto& b) { return gridRank[a.first] < gridRank[b.first]; });
  t.Runs.resize(R);
  for (size_t i = 0; i < R; ++i) {
    const RunKey& key = d.RunKeys[runs[i]];
    t.Runs[i].Run = key.RunAt + " " + key.Host;
    t.Runs[i].Time = key.Time;
    t.Runs[i].Instruments = key.Instruments;
  }

  // The leading combinations' means per run, and the first one's band.
  for (size_t i = 0; i < std::min(kHtmlBestCombos, K); ++i) t.Leaders.push_back(i);
  const double z = normalQuantile(options.level);
  for (size_t i = 0; i < R; ++i) {
    RunReading& reading = t.Runs[i];
    reading.Leaders.assign(t.Leaders.size(), std::nullopt);
    for (const auto& [c, part] : perRun[i])
      if (c < t.Leaders.size()) reading.Leaders[c] = part.percent();
    if (t.Leaders.empty() || !in.usable[0]) continue;
    auto cell = d.RunCells.find(uint64_t{board.Combos[0].Key} << 32 | runs[i]);
    if (cell == d.RunCells.end()) continue;
    if (auto band = runBand(cell->second, z)) {
      reading.BandLow = band->first;
      reading.BandHigh = band->second;
    }
  }

  // Each timed run against the one before it: Spearman over the combinations both have
  // whose windows in the two runs do not overlap.
  std::vector<double> rhos;
  for (size_t i = 1; i < timed; ++i) {
    const int64_t gap = timeOf(i) - timeOf(i - 1);
    std::vector<double> x, y;
    std::unordered_map<size_t, const RoiSum*> inPrev;
    for (const auto& [c, part] : perRun[i - 1]) inPrev[c] = &part;
    for (const auto& [c, part] : perRun[i]) {
      auto it = inPrev.find(c);
      if (it == inPrev.end() || in.span[c] <= 0 || in.span[c] > gap) continue;
      x.push_back(it->second->percent());
      y.push_back(part.percent());
    }
    std::optional<double> rho = spearman(x, y);
    t.Runs[i].Spearman = rho;
    if (rho) rhos.push_back(*rho);
    belief.RunStability.push_back(
        RunPair{t.Runs[i - 1].Run, t.Runs[i].Run, static_cast<int64_t>(x.size()), rho});
  }
  t.Pairs = static_cast<int64_t>(rhos.size());
  quartiles(rhos, t.PairsQ1, t.PairsMedian, t.PairsQ3);

  // The overall best by mean ROI, the first in grid order among equals, and the share of
  // runs in which it ranked in the top decile.
  std::vector<RoiSum> overall(K);
  for (const auto& v : perRun)
    for (const auto& [c, part] : v) {
      overall[c].Sum += part.Sum;
      overall[c].Rows += part.Rows;
    }
  std::optional<size_t> best;
  for (size_t c : grid)
    if (overall[c].Rows > 0 && (!best || compareMeans(overall[c], overall[*best]) > 0)) best = c;
  // The rank of combination c in one run: 1 = best, ties share their mean rank.
  auto rankIn = [](const std::vector<std::pair<size_t, RoiSum>>& v,
                   size_t c) -> std::optional<double> {
    const RoiSum* mine = nullptr;
    for (const auto& [k, part] : v)
      if (k == c) mine = &part;
    if (!mine) return std::nullopt;
    double greater = 0, equal = 0;
    for (const auto& [k, part] : v) {
      const int cmp = compareMeans(part, *mine);
      greater += cmp > 0 ? 1 : 0;
      equal += cmp == 0 ? 1 : 0;
    }
    return 1 + greater + (equal - 1) / 2;
  };
  if (best) {
    int64_t present = 0, top = 0;
    for (const auto& v : perRun) {
      auto rank = rankIn(v, *best);
      if (!rank) continue;
      ++present;
      const double decile = std::max(1.0, std::ceil(static_cast<double>(v.size()) / 10));
      if (*rank <= decile) ++top;
    }
    if (present > 0) t.BestTopDecileShare = static_cast<double>(top) / static_cast<double>(present);
  }

  // Each combination's history over the timed runs.
  std::vector<History> history(K);
  for (size_t i = 0; i < timed; ++i)
    for (const auto& [c, part] : perRun[i]) {
      History& h = history[c];
      RoiSum sum = h.upTo.empty() ? RoiSum{} : h.upTo.back();
      sum.Sum += part.Sum;
      sum.Rows += part.Rows;
      h.times.push_back(timeOf(i));
      h.upTo.push_back(sum);
    }

  // Walk-forward: before each timed run from the fourth on, the combination best on its
  // rows whose windows ended before its window in that run begins; its rank and mean there.
  std::vector<double> nextRoi, nextRank;
  int64_t above = 0;
  for (size_t i = kWalkForwardWarmUp; i < timed; ++i) {
    std::optional<size_t> pick;
    RoiSum pickPast;
    for (size_t c : grid) {
      if (in.span[c] <= 0) continue;
      const RoiSum past = history[c].before(timeOf(i) - in.span[c]);
      if (past.Rows > 0 && (!pick || compareMeans(past, pickPast) > 0)) {
        pick = c;
        pickPast = past;
      }
    }
    if (!pick) continue;
    auto rank = rankIn(perRun[i], *pick);
    if (!rank) continue;
    RoiSum mine;
    std::vector<double> means;
    for (const auto& [c, part] : perRun[i]) {
      means.push_back(part.percent());
      if (c == *pick) mine = part;
    }
    RunReading& reading = t.Runs[i];
    reading.Pick = *pick;
    reading.PickRank = *rank;
    reading.PickROI = mine.percent();
    nextRoi.push_back(mine.percent());
    nextRank.push_back(*rank);
    if (mine.percent() > quantile(means, 0.5)) ++above;
  }
  t.Steps = static_cast<int64_t>(nextRoi.size());
  if (t.Steps > 0) {
    double sum = 0;
    for (double x : nextRoi) sum += x;
    t.MeanNextROI = sum / static_cast<double>(t.Steps);
    t.MedianNextRank = quantile(nextRank, 0.5);
    t.ShareAboveMedian = static_cast<double>(above) / static_cast<double>(t.Steps);
  }

  // PBO over the distinct run times, combinations in grid order.
  std::vector<int64_t> times;
  for (size_t i = 0; i < timed; ++i)
    if (times.empty() || times.back() != timeOf(i)) times.push_back(timeOf(i));
  std::vector<Series> series(K);
  for (size_t g = 0; g < K; ++g) {
    const size_t c = grid[g];
    series[g].spanMs = in.span[c];
    series[g].inRange = in.usable[c] && in.span[c] > 0;
  }
  // Runs in time order, so each combination's runs at one time are next to each other.
  for (size_t i = 0, at = 0; i < timed; ++i) {
    if (times[at] != timeOf(i)) ++at;
    for (const auto& [c, part] : perRun[i]) {
      Series& s = series[gridRank[c]];
      if (!s.inRange) continue;
      if (!s.runs.empty() && s.runs.back().time == at) {
        s.runs.back().rows += part.Rows;
        s.runs.back().sum += part.Sum;
      } else {
        s.runs.push_back(RunCell{static_cast<uint32_t>(at), part.Rows, part.Sum});
      }
    }
  }
  belief.Overfit = overfitOverTime(series, times);
}

}  // namespace

Belief assess(const Sums& d, const Leaderboard& board, const StatsOptions& options) {
  Belief belief;
  belief.Assessed = options;
  const size_t K = board.Combos.size();
  belief.Combos.resize(K);
  std::vector<size_t> grid(K);
  std::iota(grid.begin(), grid.end(), size_t{0});
  std::sort(grid.begin(), grid.end(),
            [&](size_t a, size_t b) { return gridOrder(board.Combos[a], board.Combos[b]); });
  std::vector<size_t> comboOf(d.ComboKeys.size(), 0);
  for (size_t c = 0; c < K; ++c) comboOf[board.Combos[c].Key] = c;
  std::vector<size_t> sampleOf(K);
  for (size_t i = 0; i < K; ++i) sampleOf[grid[i]] = i;

  // Instruments numbered in the order of their ids and market windows in the order of
  // (interval, time), combinations taken in grid order, so that no figure depends on the
  // sort column or the order of the input. An instrument counts once it has a row in a
  // market window.
  std::vector<bool> placed(d.InstIDs.size()), used(d.Windows.size());
  for (const auto& [key, cell] : d.WindowCells) {
    placed[d.Members[key >> 32].Inst] = true;
    used[key & 0xFFFFFFFF] = true;
  }
  std::vector<uint32_t> unitOf(d.InstIDs.size(), UINT32_MAX);
  {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < d.InstIDs.size(); ++i)
      if (placed[i]) ids.push_back(i);
    std::sort(ids.begin(), ids.end(),
              [&](uint32_t a, uint32_t b) { return d.InstIDs[a] < d.InstIDs[b]; });
    for (uint32_t u = 0; u < ids.size(); ++u) unitOf[ids[u]] = u;
    belief.Units = static_cast<int64_t>(ids.size());
  }
  Clusters clusters;
  clusters.units = static_cast<size_t>(belief.Units);
  std::vector<uint32_t> windowOf(d.Windows.size(), UINT32_MAX);
  {
    std::vector<uint32_t> order;
    for (uint32_t w = 0; w < d.Windows.size(); ++w)
      if (used[w]) order.push_back(w);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return std::make_pair(d.Windows[a].Interval, d.Windows[a].Block) <
             std::make_pair(d.Windows[b].Interval, d.Windows[b].Block);
    });
    for (uint32_t w = 0; w < order.size(); ++w) {
      windowOf[order[w]] = w;
      const MarketWindow& mw = d.Windows[order[w]];
      clusters.windowInterval.push_back(mw.Interval);
      // Its rows share bars with the window before when a run of it is closer than the span
      // to a run of that one.
      bool shares = false;
      if (w > 0) {
        const MarketWindow& before = d.Windows[order[w - 1]];
        shares = before.Interval == mw.Interval && mw.Block - before.Block == 1 &&
                 mw.First - before.Last < kWindowBars * kIntervals[mw.Interval].spacingMs;
      }
      clusters.sharesWithPrevious.push_back(shares);
    }
  }
  // The market windows of each interval with result rows.
  {
    std::map<std::tuple<int, std::string_view>, int64_t> windows;
    for (const Combo& c : board.Combos)
      windows.try_emplace({intervalRank(c.Interval), c.Interval}, 0);
    for (uint32_t interval : clusters.windowInterval)
      ++windows[{static_cast<int>(interval), kIntervals[interval].label}];
    for (const auto& [key, n] : windows) belief.MarketWindows.emplace_back(std::get<1>(key), n);
  }

  // Each combination's cells: per instrument and market window, its rows and their sum in
  // hundredths.
  std::vector<Sample> samples(K);  // in grid order
  for (const auto& [key, cell] : d.WindowCells) {
    const MemberTally& m = d.Members[key >> 32];
    Sample& s = samples[sampleOf[comboOf[m.Combo]]];
    if (!cell.Exact) s.inRange = false;
    s.cells.push_back(Cell{unitOf[m.Inst], windowOf[key & 0xFFFFFFFF], cell.Rows, cell.Sum});
  }
  for (Sample& s : samples)
    std::sort(s.cells.begin(), s.cells.end(), [](const Cell& a, const Cell& b) {
      return std::make_pair(a.unit, a.window) < std::make_pair(b.unit, b.window);
    });
  // Every partial sum over runs fits when the sum of the runs' magnitudes does.
  std::vector<__int128> magnitude(K, 0);
  for (const auto& [key, run] : d.RunCells)
    magnitude[comboOf[key >> 32]] += run.Roi.Sum < 0 ? -__int128{run.Roi.Sum} : run.Roi.Sum;
  std::vector<bool> usable(K);
  std::vector<int64_t> span(K);
  for (size_t c = 0; c < K; ++c) {
    const ComboTally& tally = d.Combos[board.Combos[c].Key];
    usable[c] = tally.Roi.Exact && magnitude[c] <= (__int128{1} << 62);
    span[c] = d.ComboKeys[board.Combos[c].Key].SpanMs;
  }
  for (size_t c = 0; c < K; ++c) {
    std::vector<uint32_t> windows;
    for (const Cell& cell : samples[sampleOf[c]].cells)
      if (cell.rows > 0) windows.push_back(cell.window);
    std::sort(windows.begin(), windows.end());
    belief.Combos[c].DistinctWindows =
        std::unique(windows.begin(), windows.end()) - windows.begin();
  }
  std::vector<ComboStats> st = computeStats(samples, clusters, options);
  for (size_t c = 0; c < K; ++c) {
    const ComboStats& cs = st[sampleOf[c]];
    belief.Combos[c].CILow = cs.ciLow;
    belief.Combos[c].CIHigh = cs.ciHigh;
    belief.Combos[c].PAdj = cs.pAdj;
    if (cs.pAdj) ++belief.Family;
  }
  samples.clear();
  readOverTime(belief, d, board, TimeInput{grid, comboOf, usable, span}, options);
  return belief;
}

const ComboBelief& Belief::of(size_t position) const {
  static const ComboBelief kNone;
  return position < Combos.size() ? Combos[position] : kNone;
}

int64_t marketWindows(const Belief& b, std::string_view interval) {
  for (const auto& [label, n] : b.MarketWindows)
    if (label == interval) return n;
  return 0;
}

}  // namespace perpsweep::report
