// The resampling behind the leaderboard's uncertainty and the splits over time behind its
// overfitting figure. Every combination sees the same bootstrap draw (their correlation is
// kept), and the draws are made again from the seed chunk by chunk instead of being stored.
#include "report/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace perpsweep::report {
namespace {

// splitmix64: seeds the streams.
uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// xoshiro256**: a small generator whose output is the same on every platform.
class Rng {
 public:
  Rng(uint64_t seed, uint64_t stream) {
    uint64_t s = seed ^ (stream * 0xD1B54A32D192ED03ull);
    for (uint64_t& x : s_) x = splitmix(s);
  }
  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, n), n > 0, without bias (Lemire's method).
  uint32_t below(uint32_t n) {
    uint64_t m = (next() >> 32) * n;
    uint32_t low = static_cast<uint32_t>(m);
    if (low < n) {
      const uint32_t floor = static_cast<uint32_t>(-n) % n;
      while (low < floor) {
        m = (next() >> 32) * n;
        low = static_cast<uint32_t>(m);
      }
    }
    return static_cast<uint32_t>(m >> 32);
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

constexpr double kMinSe = 1e-7;  // in hundredths; below it a standard error counts as zero
constexpr size_t kChunk = 256;   // combinations resampled together
// Draws made at a time and held while every combination of a chunk is resampled by them,
// so that a combination's cells stay in cache from one draw to the next; fewer when the
// clusters are so many that their weights would pass kDrawWeights.
constexpr size_t kDrawBlock = 32;
constexpr size_t kDrawWeights = size_t{1} << 20;
// Statistics equal in exact arithmetic can differ in their last bits as doubles; a
// resampled statistic this close to the observed one counts as a tie, and ties exceed.
constexpr double kTieTolerance = 1e-9;
constexpr double kNoStatistic = -std::numeric_limits<double>::infinity();

using Wide = __int128;
// Every weighted sum of rows or hundredths stays below this, so that it is exact in int64
// and the products of two of them are exact in Wide.
constexpr Wide kExact = Wide{1} << 62;

// The market windows of one interval in time order, and whether any two in a row are
// neighbours (consecutive blocks, whose rows may share bars).
struct IntervalWindows {
  std::vector<uint32_t> windows;
  bool neighbours = false;
};

bool neighbours(const Clusters& clusters, uint32_t a, uint32_t b) {
  const auto& shares = clusters.sharesWithPrevious;
  return b == a + 1 && b < shares.size() && shares[b] &&
         clusters.windowInterval[a] == clusters.windowInterval[b];
}

// The market windows of each interval, the intervals in ascending order of their number:
// the order in which a draw picks them.
std::vector<IntervalWindows> windowsByInterval(const Clusters& clusters) {
  std::map<uint32_t, std::vector<uint32_t>> by;
  for (size_t t = 0; t < clusters.windowInterval.size(); ++t)
    by[clusters.windowInterval[t]].push_back(static_cast<uint32_t>(t));
  std::vector<IntervalWindows> out;
  out.reserve(by.size());
  for (auto& entry : by) {
    IntervalWindows iv;
    iv.windows = std::move(entry.second);
    for (size_t i = 0; i + 1 < iv.windows.size(); ++i)
      iv.neighbours |= neighbours(clusters, iv.windows[i], iv.windows[i + 1]);
    out.push_back(std::move(iv));
  }
  return out;
}

// Draw b's weights: how often each instrument was picked, then how often each window was
// picked among its interval's windows. Where neighbouring windows share bars, the windows
// are drawn in pairs of consecutive ones (circularly, one alone for an odd count), so that
// a draw keeps their covariance; pair[t] counts the pairs that begin at window t.
void drawWeights(uint64_t seed, uint64_t stream, size_t units,
                 const std::vector<IntervalWindows>& intervals, uint32_t* k, uint32_t* w,
                 uint32_t* pair) {
  std::fill(k, k + units, 0);
  for (const IntervalWindows& iv : intervals)
    for (uint32_t t : iv.windows) w[t] = pair[t] = 0;
  Rng rng(seed, stream);
  const uint32_t n = static_cast<uint32_t>(units);
  for (size_t i = 0; i < units; ++i) ++k[rng.below(n)];
  for (const IntervalWindows& iv : intervals) {
    const std::vector<uint32_t>& windows = iv.windows;
    const uint32_t m = static_cast<uint32_t>(windows.size());
    if (!iv.neighbours) {
      for (uint32_t i = 0; i < m; ++i) ++w[windows[rng.below(m)]];
      continue;
    }
    for (uint32_t i = 0; i < m / 2; ++i) {
      const uint32_t at = rng.below(m);
      ++pair[windows[at]];
      ++w[windows[at]];
      ++w[windows[(at + 1) % m]];
    }
    if (m % 2) ++w[windows[rng.below(m)]];
  }
}

// A combination's cells with rows, on dense local indexes so that a draw sums instruments
// and windows in small arrays. The cells are kept twice, grouped by instrument and grouped
// by window, so that either kind of sum runs through its cells in order.
struct Local {
  std::vector<uint32_t> unit;    // the instrument of local instrument i
  std::vector<uint32_t> window;  // the window of local window j
  // By instrument: local instrument i has cells [unitBegin[i], unitBegin[i+1]).
  std::vector<uint32_t> unitBegin, cellWindow;
  std::vector<int64_t> rows, sum;
  // By window: local window j has cells [windowBegin[j], windowBegin[j+1]).
  std::vector<uint32_t> windowBegin, cellUnit;
  std::vector<int64_t> rowsByWindow, sumByWindow;
  int64_t maxAbsSum = 0, maxRows = 0;  // over the cells
  Wide absSum = 0, totalRows = 0;
  // The local window that follows local window j in time (same interval, next block), or
  // kNone; empty when no window has one.
  std::vector<uint32_t> nextWindow;
};

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

Local localize(const Sample& s, const Clusters* clusters = nullptr) {
  std::vector<const Cell*> cells;
  for (const Cell& c : s.cells)
    if (c.rows > 0) cells.push_back(&c);
  std::sort(cells.begin(), cells.end(), [](const Cell* a, const Cell* b) {
    return a->unit != b->unit ? a->unit < b->unit : a->window < b->window;
  });
  Local l;
  for (const Cell* c : cells) l.window.push_back(c->window);
  std::sort(l.window.begin(), l.window.end());
  l.window.erase(std::unique(l.window.begin(), l.window.end()), l.window.end());
  for (const Cell* c : cells) {
    if (l.unit.empty() || l.unit.back() != c->unit) {
      l.unit.push_back(c->unit);
      l.unitBegin.push_back(static_cast<uint32_t>(l.rows.size()));
    }
    l.cellWindow.push_back(static_cast<uint32_t>(
        std::lower_bound(l.window.begin(), l.window.end(), c->window) - l.window.begin()));
    l.cellUnit.push_back(static_cast<uint32_t>(l.unit.size() - 1));
    l.rows.push_back(c->rows);
    l.sum.push_back(c->sum);
    const Wide abs = c->sum < 0 ? -static_cast<Wide>(c->sum) : static_cast<Wide>(c->sum);
    l.maxAbsSum = static_cast<int64_t>(
        std::min<Wide>(std::max<Wide>(l.maxAbsSum, abs), std::numeric_limits<int64_t>::max()));
    l.maxRows = std::max(l.maxRows, c->rows);
    l.absSum += abs;
    l.totalRows += c->rows;
  }
  l.unitBegin.push_back(static_cast<uint32_t>(l.rows.size()));
  // The same cells by window: a counting sort keeps each window's cells in instrument order.
  const size_t C = l.rows.size();
  l.windowBegin.assign(l.window.size() + 1, 0);
  for (uint32_t j : l.cellWindow) ++l.windowBegin[j + 1];
  std::partial_sum(l.windowBegin.begin(), l.windowBegin.end(), l.windowBegin.begin());
  std::vector<uint32_t> next(l.windowBegin.begin(), l.windowBegin.end() - 1), unitOf(C);
  l.rowsByWindow.resize(C);
  l.sumByWindow.resize(C);
  for (size_t c = 0; c < C; ++c) {
    const uint32_t to = next[l.cellWindow[c]]++;
    unitOf[to] = l.cellUnit[c];
    l.rowsByWindow[to] = l.rows[c];
    l.sumByWindow[to] = l.sum[c];
  }
  l.cellUnit = std::move(unitOf);
  if (clusters) {
    std::vector<uint32_t> next(l.window.size(), kNone);
    bool any = false;
    for (size_t j = 0; j + 1 < l.window.size(); ++j)
      if (neighbours(*clusters, l.window[j], l.window[j + 1])) {
        next[j] = static_cast<uint32_t>(j + 1);
        any = true;
      }
    if (any) l.nextWindow = std::move(next);
  }
  return l;
}

// Whether every weighted sum of a draw stays exact when no cell weighs more than maxWeight.
bool resamplable(const Local& l, Wide maxWeight) {
  return l.absSum * maxWeight < kExact && l.totalRows * maxWeight < kExact;
}

// N S - Ssum N_g: a cluster's residual from the mean, times N, exactly, then as a double.
double residual(int64_t n, int64_t s, int64_t total, int64_t rows) {
  return static_cast<double>(static_cast<Wide>(n) * s - static_cast<Wide>(total) * rows);
}

// Per-draw weights by local instrument and window and sums by instrument, kept between
// calls.
struct Scratch {
  std::vector<int64_t> unitSum, unitRows, unitWeight, windowWeight;
  std::vector<double> unitWeightD, windowResidual;
};

// A combination's mean and studentized statistic under one draw's weights: the mean of the
// drawn rows (in hundredths) and its distance from `centre` (centreSum / centreRows) over
// the two-way cluster-robust standard error. Weights null: every weight 1.
struct Resampled {
  double mean = std::numeric_limits<double>::quiet_NaN();
  double t = kNoStatistic;
  double se = std::numeric_limits<double>::quiet_NaN();  // without the floor
};

Resampled studentize(const Local& l, const uint32_t* k, const uint32_t* w, const uint32_t* pair,
                     int64_t centreSum, int64_t centreRows, Scratch& x) {
  const size_t U = l.unit.size(), T = l.window.size();
  x.unitSum.resize(U);
  x.unitRows.resize(U);
  x.unitWeight.resize(U);
  x.unitWeightD.resize(U);
  for (size_t i = 0; i < U; ++i) {
    x.unitWeight[i] = k ? k[l.unit[i]] : 1;
    x.unitWeightD[i] = static_cast<double>(x.unitWeight[i]);
  }
  x.windowWeight.resize(T);
  for (size_t j = 0; j < T; ++j) x.windowWeight[j] = w ? w[l.window[j]] : 1;
  const int64_t* windowWeight = x.windowWeight.data();

  // Sums by instrument (over its windows, window-weighted), the totals, and the clusters
  // drawn of instruments and of cells.
  int64_t sum = 0, rows = 0, gUnits = 0, gCells = 0;
  for (size_t i = 0; i < U; ++i) {
    const int64_t ki = x.unitWeight[i];
    x.unitSum[i] = x.unitRows[i] = 0;
    if (ki == 0) continue;
    int64_t su = 0, nu = 0, cw = 0;
    for (uint32_t c = l.unitBegin[i]; c < l.unitBegin[i + 1]; ++c) {
      const int64_t wv = windowWeight[l.cellWindow[c]];
      su += wv * l.sum[c];
      nu += wv * l.rows[c];
      cw += wv;
    }
    x.unitSum[i] = su;
    x.unitRows[i] = nu;
    sum += ki * su;
    rows += ki * nu;
    if (nu > 0) gUnits += ki;
    gCells += ki * cw;
  }
  Resampled r;
  if (rows == 0) return r;
  r.mean = static_cast<double>(sum) / static_cast<double>(rows);
  if (gUnits < 2) return r;

  // Each term is G/(G-1) sum_g weight_g (N S_g - Ssum N_g)^2, that is N^4 times its variance.
  double ssUnits = 0, ssWindows = 0, ssCells = 0;
  for (size_t i = 0; i < U; ++i) {
    if (x.unitWeight[i] == 0 || x.unitRows[i] == 0) continue;
    const double a = residual(rows, x.unitSum[i], sum, x.unitRows[i]);
    ssUnits += x.unitWeightD[i] * a * a;
  }
  // Window by window, the sums over its instruments (instrument-weighted) and its cells'
  // residuals, which are most of the work: they stay in int64 when they can, which gives
  // the same doubles as the wide products.
  const bool narrow = static_cast<Wide>(rows) * l.maxAbsSum +
                          (sum < 0 ? -static_cast<Wide>(sum) : static_cast<Wide>(sum)) * l.maxRows <
                      std::numeric_limits<int64_t>::max();
  const double* kd = x.unitWeightD.data();
  x.windowResidual.assign(T, 0);
  int64_t gWindows = 0;
  for (size_t j = 0; j < T; ++j) {
    const int64_t wj = windowWeight[j];
    if (wj == 0) continue;
    int64_t st = 0, nt = 0;
    double cells0 = 0, cells1 = 0;  // two running sums, so the additions need not wait
    const uint32_t end = l.windowBegin[j + 1];
    uint32_t c = l.windowBegin[j];
    if (narrow) {
      for (; c + 1 < end; c += 2) {
        const int64_t k0 = x.unitWeight[l.cellUnit[c]], k1 = x.unitWeight[l.cellUnit[c + 1]];
        st += k0 * l.sumByWindow[c] + k1 * l.sumByWindow[c + 1];
        nt += k0 * l.rowsByWindow[c] + k1 * l.rowsByWindow[c + 1];
        const double d0 = static_cast<double>(rows * l.sumByWindow[c] - sum * l.rowsByWindow[c]);
        const double d1 =
            static_cast<double>(rows * l.sumByWindow[c + 1] - sum * l.rowsByWindow[c + 1]);
        cells0 += kd[l.cellUnit[c]] * d0 * d0;
        cells1 += kd[l.cellUnit[c + 1]] * d1 * d1;
      }
    }
    for (; c < end; ++c) {
      const int64_t kc = x.unitWeight[l.cellUnit[c]];
      st += kc * l.sumByWindow[c];
      nt += kc * l.rowsByWindow[c];
      const double d = residual(rows, l.sumByWindow[c], sum, l.rowsByWindow[c]);
      cells0 += kd[l.cellUnit[c]] * d * d;
    }
    if (nt == 0) continue;
    gWindows += wj;
    const double wd = static_cast<double>(wj);
    const double b = residual(rows, st, sum, nt);
    x.windowResidual[j] = b;
    ssWindows += wd * b * b;
    ssCells += wd * (cells0 + cells1);
  }
  if (gWindows < 2) return r;
  auto scaled = [](double ss, int64_t g) {
    const double gd = static_cast<double>(g);
    return gd / (gd - 1) * ss;
  };
  const double vUnits = scaled(ssUnits, gUnits), vWindows = scaled(ssWindows, gWindows);
  const double oneWay = std::max(vUnits, vWindows);
  // The two-way sum can fall below a one-way term, even below zero, when the clusters'
  // residuals are negatively related; it is never allowed to.
  double v = std::max(vUnits + vWindows - scaled(ssCells, gCells), oneWay);
  if (!l.nextWindow.empty()) {
    // Neighbouring windows that share bars move together: the covariance of each pair of
    // them drawn together (every neighbouring pair of the observed data) joins the window
    // term, and an instrument's own part of it, already in the instrument term, leaves
    // with the cells'. A negative sum is noise and adds nothing.
    auto together = [&](uint32_t j) -> double {
      if (l.nextWindow[j] == kNone) return 0;
      return pair ? pair[l.window[j]] : 1;
    };
    double windows = 0, cells = 0;
    for (size_t j = 0; j < T; ++j)
      if (const double p = together(static_cast<uint32_t>(j)); p > 0)
        windows += p * x.windowResidual[j] * x.windowResidual[l.nextWindow[j]];
    for (size_t i = 0; i < U; ++i) {
      if (x.unitWeight[i] == 0) continue;
      for (uint32_t c = l.unitBegin[i]; c + 1 < l.unitBegin[i + 1]; ++c) {
        const uint32_t j = l.cellWindow[c];
        if (l.nextWindow[j] != l.cellWindow[c + 1]) continue;
        const double p = together(j);
        if (p == 0) continue;
        cells += kd[i] * p * residual(rows, l.sum[c], sum, l.rows[c]) *
                 residual(rows, l.sum[c + 1], sum, l.rows[c + 1]);
      }
    }
    const double vNear = std::max(0.0, scaled(2 * windows, gWindows));
    const double net = std::max(0.0, vNear - scaled(2 * cells, gCells));
    v = std::max(v + net, vWindows + vNear);
  }
  const double n = static_cast<double>(rows);
  r.se = std::sqrt(v) / (n * n);
  // mean - centre = (sum * centreRows - centreSum * rows) / (rows * centreRows)
  const Wide num = static_cast<Wide>(sum) * centreRows - static_cast<Wide>(centreSum) * rows;
  const double diff = static_cast<double>(num) / (n * static_cast<double>(centreRows));
  r.t = diff / std::max(r.se, kMinSe);
  return r;
}

// The percentile interval of resampled means (in hundredths), as percent.
std::pair<double, double> percentInterval(std::vector<double>& means, double level) {
  const double tail = (1 - level) / 2;
  return {quantile(means, tail) / 100, quantile(means, 1 - tail) / 100};
}

// computeStats with the family's minimums as given: the bare interval takes any
// combination with rows.
std::vector<ComboStats> resample(const std::vector<Sample>& samples, const Clusters& clusters,
                                 const StatsOptions& opt, size_t minInstruments,
                                 size_t minWindows) {
  std::vector<ComboStats> out(samples.size());
  const int64_t B = opt.bootstrap;
  const size_t units = clusters.units, windows = clusters.windowInterval.size();
  const size_t most = std::numeric_limits<uint32_t>::max();
  if (B < 1 || units == 0 || units > most || windows == 0 || windows > most) return out;
  for (const Sample& s : samples)
    for (const Cell& c : s.cells)
      if (c.unit >= units || c.window >= windows) return out;
  const std::vector<IntervalWindows> intervals = windowsByInterval(clusters);
  size_t mostWindows = 0;
  for (const IntervalWindows& iv : intervals)
    mostWindows = std::max(mostWindows, iv.windows.size());
  const Wide maxWeight = static_cast<Wide>(units) * static_cast<Wide>(mostWindows);

  // The family, in descending order of the statistic; equal statistics keep the samples'
  // (grid) order.
  std::vector<Local> local(samples.size());
  std::vector<Resampled> observed(samples.size());
  std::vector<int64_t> totalSum(samples.size(), 0), totalRows(samples.size(), 0);
  std::vector<size_t> family;
  Scratch scratch;
  for (size_t c = 0; c < samples.size(); ++c) {
    if (!samples[c].inRange) continue;
    Local l = localize(samples[c], &clusters);
    if (l.unit.size() < std::max<size_t>(minInstruments, 1) ||
        l.window.size() < std::max<size_t>(minWindows, 1) || !resamplable(l, maxWeight))
      continue;
    totalSum[c] = std::accumulate(l.sum.begin(), l.sum.end(), int64_t{0});
    totalRows[c] = std::accumulate(l.rows.begin(), l.rows.end(), int64_t{0});
    observed[c] = studentize(l, nullptr, nullptr, nullptr, 0, 1, scratch);
    local[c] = std::move(l);
    family.push_back(c);
  }
  std::stable_sort(family.begin(), family.end(),
                   [&](size_t a, size_t b) { return observed[a].t > observed[b].t; });
  if (family.empty()) return out;

  // The stepdown, walked from the last of the family to the first: runningMax[b] is the
  // largest resampled statistic of the combinations from position j on, and exceed[j]
  // counts the draws in which it reaches the statistic at position j.
  const size_t F = family.size();
  const size_t Bs = static_cast<size_t>(B);
  std::vector<double> runningMax(Bs, kNoStatistic);
  std::vector<int64_t> exceed(F, 0);
  const size_t block = std::clamp<size_t>(kDrawWeights / (units + windows), 1, kDrawBlock);
  std::vector<uint32_t> k(block * units), w(block * windows), pair(block * windows);
  std::vector<double> means, ts, v;
  for (size_t end = F; end > 0;) {
    const size_t begin = end > kChunk ? end - kChunk : 0;
    const size_t width = end - begin;
    means.assign(width * Bs, 0);
    ts.assign(width * Bs, 0);
    for (size_t first = 0; first < Bs; first += block) {
      const size_t count = std::min(block, Bs - first);
      for (size_t d = 0; d < count; ++d)
        drawWeights(opt.seed, first + d, units, intervals, &k[d * units], &w[d * windows],
                    &pair[d * windows]);
      for (size_t i = 0; i < width; ++i) {
        const size_t c = family[begin + i];
        for (size_t d = 0; d < count; ++d) {
          const Resampled r = studentize(local[c], &k[d * units], &w[d * windows],
                                         &pair[d * windows], totalSum[c], totalRows[c], scratch);
          means[i * Bs + first + d] = r.mean;
          ts[i * Bs + first + d] = r.t;
        }
      }
    }
    for (size_t i = width; i-- > 0;) {
      const size_t j = begin + i;
      const size_t c = family[j];
      const double stat = observed[c].t;
      const double bar = stat - kTieTolerance * std::max(1.0, std::fabs(stat));
      for (size_t b = 0; b < Bs; ++b) {
        double& m = runningMax[b];
        m = std::max(m, ts[i * Bs + b]);
        if (m >= bar) ++exceed[j];
      }
      v.clear();
      for (size_t b = 0; b < Bs; ++b)
        if (!std::isnan(means[i * Bs + b])) v.push_back(means[i * Bs + b]);
      if (!v.empty()) {
        auto [lo, hi] = percentInterval(v, opt.level);
        out[c].ciLow = lo;
        out[c].ciHigh = hi;
      }
    }
    end = begin;
  }
  // Adjusted p-values, made monotone down the family.
  double p = 0;
  for (size_t j = 0; j < F; ++j) {
    p = std::max(p, static_cast<double>(exceed[j] + 1) / static_cast<double>(B + 1));
    out[family[j]].pAdj = p;
  }
  return out;
}

int64_t choose(int n, int k) {
  int64_t c = 1;
  for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;
  return c;
}

// Rows and their sum; a.sum / a.rows against b.sum / b.rows, exactly, for rows > 0.
struct Part {
  int64_t sum = 0, rows = 0;
};
int compareMeans(const Part& a, const Part& b) {
  const Wide x = static_cast<Wide>(a.sum) * b.rows, y = static_cast<Wide>(b.sum) * a.rows;
  return x < y ? -1 : x > y ? 1 : 0;
}

// A combination's rows whose windows meet the same run of groups (a bitmask).
struct RangePart {
  uint32_t groups = 0;
  int64_t sum = 0, rows = 0;
};

}  // namespace

std::optional<int64_t> hundredths(double roi) {
  const double h = std::round(roi * 100);
  if (!(std::fabs(h) <= static_cast<double>(kMaxHundredths))) return std::nullopt;
  return static_cast<int64_t>(h);
}

double quantile(std::vector<double>& v, double q) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  const double pos = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(pos));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.end());
  const double a = v[lo];
  if (lo + 1 >= v.size()) return a;
  const double b = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(lo) + 1, v.end());
  return a + (b - a) * (pos - static_cast<double>(lo));
}

std::optional<double> twoWaySe(const Sample& s) {
  if (!s.inRange) return std::nullopt;
  const Local l = localize(s);
  if (l.unit.size() < 2 || l.window.size() < 2 || !resamplable(l, 1)) return std::nullopt;
  Scratch scratch;
  const Resampled r = studentize(l, nullptr, nullptr, nullptr, 0, 1, scratch);
  if (std::isnan(r.se)) return std::nullopt;
  return r.se;
}

std::vector<ComboStats> computeStats(const std::vector<Sample>& samples, const Clusters& clusters,
                                     const StatsOptions& opt) {
  return resample(samples, clusters, opt, std::max<size_t>(opt.minInstruments, 2),
                  std::max<size_t>(opt.minWindows, 2));
}

std::pair<double, double> bootstrapMeanInterval(const Sample& sample, const Clusters& clusters,
                                                const StatsOptions& opt) {
  const std::vector<ComboStats> st = resample({sample}, clusters, opt, 1, 1);
  return {st[0].ciLow.value_or(NAN), st[0].ciHigh.value_or(NAN)};
}

int pboGroups(size_t times) { return times >= 32 ? 16 : times >= 16 ? 8 : 0; }

Overfitting overfitOverTime(const std::vector<Series>& series, const std::vector<int64_t>& times) {
  Overfitting o;
  const size_t n = times.size();
  const int S = pboGroups(n);
  if (S == 0) {
    o.why = "too few run times: " + std::to_string(n) + ", need 16";
    return o;
  }
  o.groups = S;
  o.splits = choose(S, S / 2);
  for (size_t i = 1; i < n; ++i) {
    if (times[i] <= times[i - 1]) {
      o.why = "run times not ascending";
      return o;
    }
  }

  // The run times cut in order into S groups, the first n mod S one larger (as numpy's
  // array_split), and each group's last run time: group g holds the bars of
  // [last[g-1], last[g]), the first reaching back without limit.
  const size_t Su = static_cast<size_t>(S);
  std::vector<int> groupOf(n);
  std::vector<int64_t> last(Su);
  for (size_t g = 0, i = 0; g < Su; ++g) {
    const size_t size = n / Su + (g < n % Su ? 1 : 0);
    for (size_t e = i + size; i < e; ++i) groupOf[i] = static_cast<int>(g);
    last[g] = times[i - 1];
  }

  // Each usable combination's rows summed by the run of groups their windows meet, so that
  // a split adds up a few parts instead of every run.
  std::vector<size_t> begin{0};
  std::vector<RangePart> parts;
  std::vector<RangePart> byRange(Su * Su);
  for (const Series& s : series) {
    if (!s.inRange) continue;
    Wide abs = 0, rows = 0;
    for (const RunCell& r : s.runs) {
      if (r.time >= n) {
        o.why = "a run time index past the run times";
        return o;
      }
      if (r.rows <= 0) continue;
      abs += r.sum < 0 ? -static_cast<Wide>(r.sum) : static_cast<Wide>(r.sum);
      rows += r.rows;
    }
    if (rows == 0 || abs >= kExact || rows >= kExact) continue;
    std::fill(byRange.begin(), byRange.end(), RangePart{});
    for (const RunCell& r : s.runs) {
      if (r.rows <= 0) continue;
      const size_t hi = static_cast<size_t>(groupOf[r.time]);
      size_t lo = hi;
      if (s.spanMs > 0) {
        // The groups before its own that the window [t - span, t) reaches into are those
        // that end after the window starts.
        const Wide from = static_cast<Wide>(times[r.time]) - s.spanMs;
        lo = static_cast<size_t>(
            std::partition_point(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(hi),
                                 [&](int64_t end) { return static_cast<Wide>(end) <= from; }) -
            last.begin());
      }
      RangePart& p = byRange[lo * Su + hi];
      p.groups =
          static_cast<uint32_t>(((uint64_t{1} << (hi + 1)) - 1) & ~((uint64_t{1} << lo) - 1));
      p.sum += r.sum;
      p.rows += r.rows;
    }
    for (const RangePart& p : byRange)
      if (p.rows > 0) parts.push_back(p);
    begin.push_back(parts.size());
  }
  const size_t K = begin.size() - 1;
  if (K < 2) {
    o.why = "fewer than two combinations";
    return o;
  }

  std::vector<Part> in(K), out(K);
  std::vector<size_t> valid;
  size_t overfit = 0;
  const uint32_t all = (uint32_t{1} << S) - 1;
  for (uint32_t mask = 0; mask <= all; ++mask) {
    if (std::popcount(mask) != S / 2) continue;
    valid.clear();
    for (size_t c = 0; c < K; ++c) {
      Part a, b;
      for (size_t i = begin[c]; i < begin[c + 1]; ++i) {
        const RangePart& p = parts[i];
        if ((p.groups & ~mask) == 0) {
          a.sum += p.sum;
          a.rows += p.rows;
        } else if ((p.groups & mask) == 0) {
          b.sum += p.sum;
          b.rows += p.rows;
        }
      }
      in[c] = a;
      out[c] = b;
      if (a.rows > 0 && b.rows > 0) valid.push_back(c);
    }
    if (valid.size() < 2) continue;
    size_t best = valid[0];
    for (size_t c : valid)
      if (compareMeans(in[c], in[best]) > 0) best = c;  // the first of equals: grid order
    // Its rank out of sample among those taking part, 1 = worst, ties averaged.
    double below = 0, equal = 0;
    for (size_t c : valid) {
      const int cmp = compareMeans(out[c], out[best]);
      if (cmp < 0) below += 1;
      if (cmp == 0) equal += 1;
    }
    const double rank = below + (equal + 1) / 2;
    const double w = rank / (static_cast<double>(valid.size()) + 1);
    const double logit = std::log(w / (1 - w));
    o.logits.push_back(logit);
    overfit += logit <= 0 ? 1 : 0;
  }
  if (o.logits.empty()) {
    o.why = "no split could rank its best combination";
    return o;
  }
  o.pbo = static_cast<double>(overfit) / static_cast<double>(o.logits.size());
  o.pboMin = o.pboMax = o.pbo;
  o.groupings = 1;
  return o;
}

std::optional<double> spearman(const std::vector<double>& a, const std::vector<double>& b) {
  const size_t n = std::min(a.size(), b.size());
  if (n < 3) return std::nullopt;
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(a[i]) || !std::isfinite(b[i])) return std::nullopt;
  auto ranks = [n](const std::vector<double>& v) {
    std::vector<size_t> idx(n);
    std::iota(idx.begin(), idx.end(), size_t{0});
    std::sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return v[x] < v[y]; });
    std::vector<double> r(n);
    for (size_t i = 0; i < n;) {
      size_t j = i;
      while (j + 1 < n && v[idx[j + 1]] == v[idx[i]]) ++j;
      const double avg = (static_cast<double>(i) + static_cast<double>(j)) / 2 + 1;
      for (size_t k = i; k <= j; ++k) r[idx[k]] = avg;
      i = j + 1;
    }
    return r;
  };
  const std::vector<double> ra = ranks(a), rb = ranks(b);
  // Ranks average (n + 1) / 2 whatever the ties.
  const double centre = (static_cast<double>(n) + 1) / 2;
  double cov = 0, va = 0, vb = 0;
  for (size_t i = 0; i < n; ++i) {
    cov += (ra[i] - centre) * (rb[i] - centre);
    va += (ra[i] - centre) * (ra[i] - centre);
    vb += (rb[i] - centre) * (rb[i] - centre);
  }
  if (va == 0 || vb == 0) return std::nullopt;
  return cov / std::sqrt(va * vb);
}

}  // namespace perpsweep::report
