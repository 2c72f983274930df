// The resampling behind the leaderboard's uncertainty. One bootstrap draw picks as many
// units as there are, with replacement, from one random stream per draw, so that every
// combination sees the same draw (their correlation is kept) and the draws can be made
// again chunk by chunk instead of being stored.
#include "report/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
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

constexpr uint64_t kGroupStream = 0xFFFFFFFFFFFFFFFFull;  // the draws use streams 0 .. B-1
constexpr double kMinSe = 1e-7;  // in hundredths; below it a standard error counts as zero
constexpr size_t kChunk = 256;   // combinations resampled together
// Statistics equal in exact arithmetic can differ in their last bits as doubles; a
// resampled statistic this close to the observed one counts as a tie, and ties exceed.
constexpr double kTieTolerance = 1e-9;

using Wide = __int128;

// The weight of every unit in draw b: how often it was picked.
void drawWeights(uint64_t seed, uint64_t stream, size_t units, std::vector<uint32_t>& w) {
  std::fill(w.begin(), w.end(), 0);
  Rng rng(seed, stream);
  const uint32_t n = static_cast<uint32_t>(units);
  for (size_t i = 0; i < units; ++i) ++w[rng.below(n)];
}

// A combination's totals over its instruments.
struct Totals {
  int64_t sum = 0, rows = 0, instruments = 0;
};

Totals totals(const Sample& s) {
  Totals t;
  for (const Cell& c : s.cells) {
    t.sum += c.sum;
    t.rows += c.rows;
    t.instruments += c.rows > 0 ? 1 : 0;
  }
  return t;
}

// Whether every sum of a draw stays exact: each instrument is drawn at most `units` times.
bool resamplable(const Sample& s, size_t units) {
  if (!s.inRange) return false;
  Wide abs = 0, rows = 0;
  for (const Cell& c : s.cells) {
    abs += c.sum < 0 ? -static_cast<Wide>(c.sum) : static_cast<Wide>(c.sum);
    rows += c.rows;
  }
  const Wide limit = Wide{1} << 62;
  return abs * static_cast<Wide>(units) < limit && rows * static_cast<Wide>(units) < limit;
}

// A combination's mean and studentized statistic under cell weights: the mean of the drawn
// rows (in hundredths), and its distance from `centre` (S/N) over the cluster-robust
// standard error, SE^2 = G/(G-1) sum_g w_g (S_g - m N_g)^2 / N^2 with G the instruments
// drawn. The distance is formed from exact integers, so equal draws give equal values.
struct Resampled {
  double mean = std::numeric_limits<double>::quiet_NaN();
  double t = -std::numeric_limits<double>::infinity();
};

Resampled studentize(const Sample& s, const uint32_t* w, int64_t centreSum, int64_t centreRows) {
  int64_t sum = 0, rows = 0, g = 0;
  for (const Cell& c : s.cells) {
    const int64_t k = w ? w[c.unit] : 1;
    if (k == 0 || c.rows == 0) continue;
    sum += k * c.sum;
    rows += k * c.rows;
    g += k;
  }
  Resampled r;
  if (rows == 0) return r;
  r.mean = static_cast<double>(sum) / static_cast<double>(rows);
  if (g < 2) return r;
  double ss = 0;  // sum_g w_g (rows * S_g - sum * N_g)^2, that is (N^2 SE)^2 (G-1)/G
  for (const Cell& c : s.cells) {
    const int64_t k = w ? w[c.unit] : 1;
    if (k == 0 || c.rows == 0) continue;
    const double d =
        static_cast<double>(static_cast<Wide>(rows) * c.sum - static_cast<Wide>(sum) * c.rows);
    ss += static_cast<double>(k) * d * d;
  }
  const double n = static_cast<double>(rows);
  const double gd = static_cast<double>(g);
  const double se = std::sqrt(gd / (gd - 1) * ss) / (n * n);
  // mean - centre = (sum * centreRows - centreSum * rows) / (rows * centreRows)
  const Wide num = static_cast<Wide>(sum) * (centreRows > 0 ? centreRows : 1) -
                   static_cast<Wide>(centreSum) * rows;
  const double diff =
      static_cast<double>(num) / (n * static_cast<double>(std::max<int64_t>(centreRows, 1)));
  r.t = diff / std::max(se, kMinSe);
  return r;
}

int64_t choose(int n, int k) {
  int64_t c = 1;
  for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;
  return c;
}

// a.sum / a.rows > b.sum / b.rows, exactly; rows > 0.
struct Part {
  int64_t sum = 0, rows = 0;
};
int compareMeans(const Part& a, const Part& b) {
  const Wide x = static_cast<Wide>(a.sum) * b.rows, y = static_cast<Wide>(b.sum) * a.rows;
  return x < y ? -1 : x > y ? 1 : 0;
}

// One grouping's logits: every split of the S groups into halves.
void cscvGrouping(const std::vector<const Sample*>& combos, const std::vector<int>& groupOf,
                  size_t S, std::vector<double>& logits) {
  const size_t K = combos.size();
  // Per group, every combination's sum and rows (group-major, so that a half adds up whole
  // rows of combinations at a time).
  std::vector<int64_t> sum(S * K, 0), rows(S * K, 0), totalSum(K, 0), totalRows(K, 0);
  for (size_t c = 0; c < K; ++c) {
    for (const Cell& cell : combos[c]->cells) {
      const size_t g = static_cast<size_t>(groupOf[cell.unit]);
      sum[g * K + c] += cell.sum;
      rows[g * K + c] += cell.rows;
      totalSum[c] += cell.sum;
      totalRows[c] += cell.rows;
    }
  }
  std::vector<int64_t> inSum(K), inRows(K);
  std::vector<size_t> valid;
  for (uint32_t mask = 0; mask < (1u << S); ++mask) {
    if (std::popcount(mask) != static_cast<int>(S / 2)) continue;
    std::fill(inSum.begin(), inSum.end(), 0);
    std::fill(inRows.begin(), inRows.end(), 0);
    for (size_t g = 0; g < S; ++g) {
      if (!(mask >> g & 1)) continue;
      const int64_t* gs = &sum[g * K];
      const int64_t* gr = &rows[g * K];
      for (size_t c = 0; c < K; ++c) {
        inSum[c] += gs[c];
        inRows[c] += gr[c];
      }
    }
    valid.clear();
    for (size_t c = 0; c < K; ++c)
      if (inRows[c] > 0 && inRows[c] < totalRows[c]) valid.push_back(c);
    if (valid.size() < 2) continue;
    auto in = [&](size_t c) { return Part{inSum[c], inRows[c]}; };
    auto out = [&](size_t c) { return Part{totalSum[c] - inSum[c], totalRows[c] - inRows[c]}; };
    size_t best = valid[0];
    for (size_t c : valid)
      if (compareMeans(in(c), in(best)) > 0) best = c;  // the first of equals: grid order
    // Its rank out of sample among the valid combinations, 1 = worst, ties averaged.
    double below = 0, equal = 0;
    const Part bestOut = out(best);
    for (size_t c : valid) {
      const int cmp = compareMeans(out(c), bestOut);
      if (cmp < 0) below += 1;
      if (cmp == 0) equal += 1;
    }
    const double rank = below + (equal + 1) / 2;
    const double w = rank / (static_cast<double>(valid.size()) + 1);
    logits.push_back(std::log(w / (1 - w)));
  }
}

Overfitting cscv(const std::vector<Sample>& samples, size_t units, const StatsOptions& opt) {
  Overfitting o;
  o.groups = pboGroups(units);
  o.splits = choose(o.groups, o.groups / 2);
  std::vector<const Sample*> combos;
  for (const Sample& s : samples)
    if (s.inRange && !s.cells.empty()) combos.push_back(&s);
  if (units < static_cast<size_t>(o.groups)) {
    o.why = "too few instruments: " + std::to_string(units) + " for " + std::to_string(o.groups) +
            " groups";
    return o;
  }
  if (combos.size() < 2) {
    o.why = "fewer than two combinations";
    return o;
  }
  const size_t S = static_cast<size_t>(o.groups);
  double pboSum = 0;
  for (int grouping = 0; grouping < kGroupings; ++grouping) {
    // Instruments shuffled by the seed, then cut into S groups of near-equal size.
    std::vector<uint32_t> order(units);
    std::iota(order.begin(), order.end(), 0u);
    Rng rng(opt.seed, kGroupStream - static_cast<uint64_t>(grouping));
    for (size_t i = units; i > 1; --i)
      std::swap(order[i - 1], order[rng.below(static_cast<uint32_t>(i))]);
    std::vector<int> groupOf(units);
    for (size_t i = 0; i < units; ++i) groupOf[order[i]] = static_cast<int>(i * S / units);
    const size_t first = o.logits.size();
    cscvGrouping(combos, groupOf, S, o.logits);
    const size_t n = o.logits.size() - first;
    if (n == 0) continue;
    size_t overfit = 0;
    for (size_t i = first; i < o.logits.size(); ++i) overfit += o.logits[i] <= 0 ? 1 : 0;
    const double pbo = static_cast<double>(overfit) / static_cast<double>(n);
    pboSum += pbo;
    ++o.groupings;
    o.pboMin = std::min(o.pboMin.value_or(pbo), pbo);
    o.pboMax = std::max(o.pboMax.value_or(pbo), pbo);
  }
  if (o.groupings == 0) {
    o.why = "no split could rank its best combination";
    return o;
  }
  o.pbo = pboSum / o.groupings;
  return o;
}

// The percentile interval of resampled means (in hundredths), as percent.
std::pair<double, double> percentInterval(std::vector<double>& means, double level) {
  const double tail = (1 - level) / 2;
  return {quantile(means, tail) / 100, quantile(means, 1 - tail) / 100};
}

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

int pboGroups(size_t units) { return units >= 32 ? 16 : 8; }

Stats computeStats(const std::vector<Sample>& samples, size_t units, const StatsOptions& opt) {
  Stats st;
  st.combos.resize(samples.size());
  st.overfitting = cscv(samples, units, opt);
  const int64_t B = opt.bootstrap;
  if (B < 1 || units == 0 || units > std::numeric_limits<uint32_t>::max()) return st;

  // The family: combinations with enough instruments, in descending order of their
  // statistic; equal statistics keep the samples' (grid) order.
  std::vector<Totals> tot(samples.size());
  std::vector<double> stat(samples.size());
  std::vector<size_t> family;
  for (size_t c = 0; c < samples.size(); ++c) {
    tot[c] = totals(samples[c]);
    if (tot[c].instruments < static_cast<int64_t>(std::max<size_t>(opt.minInstruments, 2)))
      continue;
    if (!resamplable(samples[c], units)) continue;
    for (const Cell& cell : samples[c].cells)
      if (cell.unit >= units) return st;
    stat[c] = studentize(samples[c], nullptr, 0, 1).t;
    family.push_back(c);
  }
  std::stable_sort(family.begin(), family.end(),
                   [&](size_t a, size_t b) { return stat[a] > stat[b]; });
  if (family.empty()) return st;

  // The stepdown, walked from the last of the family to the first: runningMax[b] is the
  // largest resampled statistic of the combinations from position j on, and exceed[j]
  // counts the draws in which it reaches the statistic at position j.
  const size_t F = family.size();
  const size_t Bs = static_cast<size_t>(B);
  std::vector<double> runningMax(Bs, -std::numeric_limits<double>::infinity());
  std::vector<int64_t> exceed(F, 0);
  std::vector<uint32_t> w(units);
  std::vector<double> means, ts;
  for (size_t end = F; end > 0;) {
    const size_t begin = end > kChunk ? end - kChunk : 0;
    const size_t width = end - begin;
    means.assign(width * Bs, 0);
    ts.assign(width * Bs, 0);
    for (size_t b = 0; b < Bs; ++b) {
      drawWeights(opt.seed, b, units, w);
      for (size_t k = 0; k < width; ++k) {
        const size_t c = family[begin + k];
        Resampled r = studentize(samples[c], w.data(), tot[c].sum, tot[c].rows);
        means[k * Bs + b] = r.mean;
        ts[k * Bs + b] = r.t;
      }
    }
    for (size_t k = width; k-- > 0;) {
      const size_t j = begin + k;
      const size_t c = family[j];
      const double bar = stat[c] - kTieTolerance * std::max(1.0, std::fabs(stat[c]));
      for (size_t b = 0; b < Bs; ++b) {
        double& m = runningMax[b];
        m = std::max(m, ts[k * Bs + b]);
        if (m >= bar) ++exceed[j];
      }
      std::vector<double> v;
      v.reserve(Bs);
      for (size_t b = 0; b < Bs; ++b)
        if (!std::isnan(means[k * Bs + b])) v.push_back(means[k * Bs + b]);
      if (!v.empty()) {
        auto [lo, hi] = percentInterval(v, opt.level);
        st.combos[c].ciLow = lo;
        st.combos[c].ciHigh = hi;
      }
    }
    end = begin;
  }
  // Adjusted p-values, made monotone down the family.
  double p = 0;
  for (size_t j = 0; j < F; ++j) {
    p = std::max(p, static_cast<double>(exceed[j] + 1) / static_cast<double>(B + 1));
    st.combos[family[j]].pAdj = p;
  }
  return st;
}

std::pair<double, double> bootstrapMeanInterval(const Sample& sample, size_t units,
                                                const StatsOptions& opt) {
  StatsOptions o = opt;
  o.minInstruments = 0;
  Stats st = computeStats({sample}, units, o);
  return {st.combos[0].ciLow.value_or(NAN), st.combos[0].ciHigh.value_or(NAN)};
}

std::optional<std::pair<double, double>> valuesInterval(const std::vector<double>& values,
                                                        const StatsOptions& opt, uint64_t stream) {
  const size_t n = values.size();
  if (n < 2 || opt.bootstrap < 1 || n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  for (double x : values)
    if (!std::isfinite(x)) return std::nullopt;
  std::vector<double> means;
  means.reserve(static_cast<size_t>(opt.bootstrap));
  Rng rng(opt.seed, stream);
  for (int64_t b = 0; b < opt.bootstrap; ++b) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += values[rng.below(static_cast<uint32_t>(n))];
    means.push_back(sum / static_cast<double>(n));
  }
  if (!std::isfinite(means.front())) return std::nullopt;
  const double tail = (1 - opt.level) / 2;
  return std::make_pair(quantile(means, tail), quantile(means, 1 - tail));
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
