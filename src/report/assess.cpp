// How far to believe the leaderboard: the combinations' results become resampling samples
// (a unit is an instrument, with its rows of every run), the statistics come back into the
// report, and the runs in time order give the readings over time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <string>
#include <tuple>
#include <unordered_map>

#include "common/grid.h"
#include "report/internal.h"

namespace perpsweep::report {

namespace {

// Grid order for breaking ties between combinations: interval, strategy, threshold.
bool gridOrder(const Combo& a, const Combo& b) {
  return std::make_tuple(intervalRank(a.Interval), std::string_view(a.Interval),
                         strategyRank(a.Strategy), std::string_view(a.Strategy), a.Threshold) <
         std::make_tuple(intervalRank(b.Interval), std::string_view(b.Interval),
                         strategyRank(b.Strategy), std::string_view(b.Strategy), b.Threshold);
}

// A sum of hundredths and its row count; the mean is exact as a fraction.
struct Part {
  int64_t sum = 0, rows = 0;
  double percent() const { return static_cast<double>(sum) / (100 * static_cast<double>(rows)); }
};

int compare(const Part& a, const Part& b) {
  const __int128 x = static_cast<__int128>(a.sum) * b.rows;
  const __int128 y = static_cast<__int128>(b.sum) * a.rows;
  return x < y ? -1 : x > y ? 1 : 0;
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
  std::vector<Part> upTo;  // sums over the runs up to and including each
  // The sums over the runs at or before t.
  Part before(int64_t t) const {
    const size_t n =
        static_cast<size_t>(std::upper_bound(times.begin(), times.end(), t) - times.begin());
    return n == 0 ? Part{} : upTo[n - 1];
  }
};

// Everything over time, from the sums by combination and run. Combinations are positions
// in r.Combos; usable ones have exact sums; span is each one's window span (0: none).
struct TimeInput {
  const std::vector<size_t>& grid;
  const std::vector<size_t>& comboOf;  // combination key -> position in r.Combos
  const std::vector<bool>& usable;
  const std::vector<int64_t>& span;
};

// The readings over time: each run against the next, the overall best's rank in each run,
// the walk-forward pick, and the splits over time for PBO.
void readOverTime(Report& r, const Dataset& d, const TimeInput& in, const StatsOptions& options) {
  OverTime& t = r.Time;
  t = OverTime{};
  r.RunStability.clear();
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
  const size_t R = runs.size(), K = r.Combos.size();
  size_t timed = 0;  // the first `timed` runs have a time
  while (timed < R && d.RunKeys[runs[timed]].Time) ++timed;
  std::vector<size_t> position(d.RunKeys.size());
  for (size_t i = 0; i < R; ++i) position[runs[i]] = i;
  const std::vector<size_t>& comboOf = in.comboOf;
  auto timeOf = [&](size_t i) { return *d.RunKeys[runs[i]].Time; };

  // Each run's sums per combination, combinations in grid order, and its instruments.
  std::vector<std::vector<std::pair<size_t, Part>>> perRun(R);
  std::vector<size_t> gridRank(K);
  for (size_t i = 0; i < grid.size(); ++i) gridRank[grid[i]] = i;
  for (const auto& [key, run] : d.RunCells) {
    const RoiSum& sum = run.Roi;
    const size_t c = comboOf[key >> 32];
    if (!in.usable[c] || sum.Rows == 0) continue;
    perRun[position[key & 0xFFFFFFFF]].emplace_back(c, Part{sum.Sum, sum.Rows});
  }
  for (auto& v : perRun)
    std::sort(v.begin(), v.end(),
              [&](const auto& a, const auto& b) { return gridRank[a.first] < gridRank[b.first]; });
  std::vector<int64_t> instCount(R, 0);
  for (const auto& [key, pair] : d.PairIndex)
    if (pair < d.PairRows.size() && d.PairRows[pair] > 0) ++instCount[position[key >> 32]];
  t.Runs.resize(R);
  for (size_t i = 0; i < R; ++i) {
    const RunKey& key = d.RunKeys[runs[i]];
    t.Runs[i].Run = key.RunAt + " " + key.Host;
    t.Runs[i].Time = key.Time;
    t.Runs[i].Instruments = instCount[i];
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
    auto cell = d.RunCells.find(uint64_t{r.Combos[0].Key} << 32 | runs[i]);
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
    std::unordered_map<size_t, const Part*> inPrev;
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
    r.RunStability.push_back(
        RunPair{t.Runs[i - 1].Run, t.Runs[i].Run, static_cast<int64_t>(x.size()), rho});
  }
  t.Pairs = static_cast<int64_t>(rhos.size());
  quartiles(rhos, t.PairsQ1, t.PairsMedian, t.PairsQ3);

  // The overall best by mean ROI, the first in grid order among equals, and the share of
  // runs in which it ranked in the top decile.
  std::vector<Part> overall(K);
  for (const auto& v : perRun)
    for (const auto& [c, part] : v) {
      overall[c].sum += part.sum;
      overall[c].rows += part.rows;
    }
  std::optional<size_t> best;
  for (size_t c : grid)
    if (overall[c].rows > 0 && (!best || compare(overall[c], overall[*best]) > 0)) best = c;
  // The rank of combination c in one run: 1 = best, ties share their mean rank.
  auto rankIn = [](const std::vector<std::pair<size_t, Part>>& v,
                   size_t c) -> std::optional<double> {
    const Part* mine = nullptr;
    for (const auto& [k, part] : v)
      if (k == c) mine = &part;
    if (!mine) return std::nullopt;
    double greater = 0, equal = 0;
    for (const auto& [k, part] : v) {
      const int cmp = compare(part, *mine);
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
      Part sum = h.upTo.empty() ? Part{} : h.upTo.back();
      sum.sum += part.sum;
      sum.rows += part.rows;
      h.times.push_back(timeOf(i));
      h.upTo.push_back(sum);
    }

  // Walk-forward: before each timed run from the fourth on, the combination best on its
  // rows whose windows ended before its window in that run begins; its rank and mean there.
  std::vector<double> nextRoi, nextRank;
  int64_t above = 0;
  for (size_t i = kWalkForwardWarmUp; i < timed; ++i) {
    std::optional<size_t> pick;
    Part pickPast;
    for (size_t c : grid) {
      if (in.span[c] <= 0) continue;
      const Part past = history[c].before(timeOf(i) - in.span[c]);
      if (past.rows > 0 && (!pick || compare(past, pickPast) > 0)) {
        pick = c;
        pickPast = past;
      }
    }
    if (!pick) continue;
    auto rank = rankIn(perRun[i], *pick);
    if (!rank) continue;
    Part mine;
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
        s.runs.back().rows += part.rows;
        s.runs.back().sum += part.sum;
      } else {
        s.runs.push_back(RunCell{static_cast<uint32_t>(at), part.rows, part.sum});
      }
    }
  }
  r.Overfit = overfitOverTime(series, times);
}

}  // namespace

void assess(Report& r, const Dataset& d, const StatsOptions& options) {
  r.Assessed = options;
  const size_t K = r.Combos.size();
  std::vector<size_t> grid(K);
  std::iota(grid.begin(), grid.end(), size_t{0});
  std::sort(grid.begin(), grid.end(),
            [&](size_t a, size_t b) { return gridOrder(r.Combos[a], r.Combos[b]); });
  std::vector<size_t> comboOf(d.ComboKeys.size(), 0);
  for (size_t c = 0; c < K; ++c) comboOf[r.Combos[c].Key] = c;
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
    r.Units = static_cast<int64_t>(ids.size());
  }
  Clusters clusters;
  clusters.units = static_cast<size_t>(r.Units);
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
    for (const Combo& c : r.Combos) windows.try_emplace({intervalRank(c.Interval), c.Interval}, 0);
    for (uint32_t interval : clusters.windowInterval)
      ++windows[{static_cast<int>(interval), kIntervals[interval].label}];
    r.MarketWindows.clear();
    for (const auto& [key, n] : windows) r.MarketWindows.emplace_back(std::get<1>(key), n);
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
    const ComboTally& tally = d.Combos[r.Combos[c].Key];
    usable[c] = tally.Roi.Exact && magnitude[c] <= (__int128{1} << 62);
    span[c] = d.ComboKeys[r.Combos[c].Key].SpanMs;
  }
  for (size_t c = 0; c < K; ++c) {
    std::vector<uint32_t> windows;
    for (const Cell& cell : samples[sampleOf[c]].cells)
      if (cell.rows > 0) windows.push_back(cell.window);
    std::sort(windows.begin(), windows.end());
    r.Combos[c].DistinctWindows = std::unique(windows.begin(), windows.end()) - windows.begin();
  }
  std::vector<ComboStats> st = computeStats(samples, clusters, options);
  r.Family = 0;
  for (size_t c = 0; c < K; ++c) {
    const ComboStats& cs = st[sampleOf[c]];
    r.Combos[c].CILow = cs.ciLow;
    r.Combos[c].CIHigh = cs.ciHigh;
    r.Combos[c].PAdj = cs.pAdj;
    if (cs.pAdj) ++r.Family;
  }
  samples.clear();
  readOverTime(r, d, TimeInput{grid, comboOf, usable, span}, options);
}

std::string_view pboReading(double pbo) {
  if (pbo <= 0.2) return "holds up out of sample";
  if (pbo < 0.5) return "partly luck";
  return "as good as luck";
}

namespace {

// A signed percentage with two decimals, such as "+1.43".
std::string signedFixed(double x) {
  std::string s = fixed(x, 2);
  if (std::isfinite(x) && s != "0.00" && s[0] != '-') s = "+" + s;
  return s;
}

}  // namespace

namespace {

// Text wrapped at spaces into lines of at most 80 columns, each indented by two spaces; a
// word longer than a line stands alone.
std::string wrapWords(std::string_view text) {
  constexpr size_t kColumns = 80;
  std::string out, line = "  ";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    if (line != "  " && line.size() + 1 + word.size() > kColumns) {
      out += line + "\n";
      line = "  ";
    } else if (line != "  ") {
      line += ' ';
    }
    line += word;
    start = end + 1;
  }
  return out + line + "\n";
}

std::string twoDecimals(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

}  // namespace

int64_t marketWindows(const Report& r, std::string_view interval) {
  for (const auto& [label, n] : r.MarketWindows)
    if (label == interval) return n;
  return 0;
}

std::string tooFewWindows(const Report& r, std::string_view interval) {
  const int64_t m = marketWindows(r, interval);
  const size_t need = r.Assessed ? r.Assessed->minWindows : 0;
  if (m == 0)
    return "no market window: its interval is not one of the sweep's or the runs' times "
           "cannot be read";
  if (static_cast<size_t>(m) >= need) return "";
  const std::string replay = "; replay the archive over more windows (perpsweep-archive sweep)";
  if (m == 1)
    return "1 market window: a snapshot shows what did well in it, not what will" + replay;
  return plural(m, "market window", "market windows") + ": too few to tell skill from luck (need " +
         std::to_string(need) + ")" + replay;
}

std::string unknownFunding(const Report& r) {
  // Above 1% of the trades: enough to move a figure by more than its rounding.
  if (r.Basis != RoiBasis::Net || r.FundingTrades <= 0 ||
      static_cast<__int128>(r.FundingUnknownTrades) * 100 <= r.FundingTrades)
    return "";
  return "funding unknown for " + std::to_string(r.FundingUnknownTrades) + " of " +
         plural(r.FundingTrades, "trade", "trades") + " (" +
         fixed(100.0 * static_cast<double>(r.FundingUnknownTrades) /
                   static_cast<double>(r.FundingTrades),
               1) +
         "%): held where the archive's funding history does not reach, their net ROI holds "
         "only the funding stored";
}

std::string verdict(const Report& r) {
  if (r.Combos.empty()) return "";
  const Combo& best = r.Combos.front();
  std::string text = "best: " + escapeControls(best.Interval) + " " +
                     escapeControls(shortStrategy(best.Strategy)) + " " +
                     shortNumber(best.Threshold) + ", mean " + signedFixed(best.MeanROI) + "%";
  if (best.CILow && best.CIHigh)
    text += " [" + signedFixed(*best.CILow) + ", " + signedFixed(*best.CIHigh) + "]";
  std::string out = text + " per instrument,\n";
  text.clear();
  if (r.Basis == RoiBasis::Net) {
    text += "net of costs; ";
  } else if (!r.MixedCosts.empty()) {
    text += "before costs: " + r.MixedWhy + ", so none are ranked net; ";
  } else if (r.RowsWithCosts > 0) {
    text += "before costs; ";
  }
  const std::string instruments = plural(r.Units, "instrument", "instruments");
  const std::string unit =
      instruments + " in " +
      plural(marketWindows(r, best.Interval), "market window", "market windows");
  const std::string fewWindows = tooFewWindows(r, best.Interval);
  const Overfitting& o = r.Overfit;
  const size_t needInstruments = r.Assessed ? r.Assessed->minInstruments : 0;
  const size_t needWindows = r.Assessed ? r.Assessed->minWindows : 0;
  if (best.PAdj) {
    text += "p_adj " + twoDecimals(*best.PAdj) + " over " +
            plural(r.Family, "combination", "combinations") + " and " + unit;
  } else if (!fewWindows.empty()) {
    // Too little time for any figure on the leader: say so rather than read luck or skill.
    text += instruments + " in " + fewWindows;
  } else if (best.DistinctInstruments < static_cast<int64_t>(needInstruments)) {
    text += "too few instruments for an interval or a p-value (" +
            std::to_string(best.DistinctInstruments) + ", need " + std::to_string(needInstruments) +
            ") over " + unit;
  } else if (best.DistinctWindows < static_cast<int64_t>(needWindows)) {
    text += "too few market windows for an interval or a p-value (" +
            std::to_string(best.DistinctWindows) + ", need " + std::to_string(needWindows) +
            ") over " + unit;
  } else {
    text += "no interval or p-value: its sums pass the range of exact hundredths; over " + unit;
  }
  if (o.pbo) {
    text += "; PBO " + twoDecimals(*o.pbo) + ": " + std::string(pboReading(*o.pbo));
  } else if (best.PAdj || fewWindows.empty()) {
    text += "; no PBO: " + o.why;
  }
  out += wrapWords(text);
  if (std::string unknown = unknownFunding(r); !unknown.empty()) out += wrapWords(unknown);
  const OverTime& t = r.Time;
  if (t.Steps > 0 && t.MeanNextROI && t.ShareAboveMedian) {
    out += wrapWords("walk-forward: the best-so-far averaged " + signedFixed(*t.MeanNextROI) +
                     "% in the next run over " + plural(t.Steps, "step", "steps") +
                     ", above the median in " + fixed(*t.ShareAboveMedian * 100, 0) + "%");
  }
  return out;
}

}  // namespace perpsweep::report
