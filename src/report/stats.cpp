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
constexpr double kMinSd = 1e-9;  // ROI values carry two decimals; below this a sd is zero
constexpr size_t kChunk = 256;   // combinations resampled together

// The weight of every unit in draw b: how often it was picked.
void drawWeights(uint64_t seed, int64_t b, size_t units, std::vector<uint32_t>& w) {
  std::fill(w.begin(), w.end(), 0);
  Rng rng(seed, static_cast<uint64_t>(b));
  const uint32_t n = static_cast<uint32_t>(units);
  for (size_t i = 0; i < units; ++i) ++w[rng.below(n)];
}

struct Moments {
  size_t n = 0;
  double mean = 0, sd = 0;
};

Moments moments(const std::vector<double>& v) {
  Moments m;
  m.n = v.size();
  if (m.n == 0) return m;
  double sum = 0;
  for (double x : v) sum += x;
  m.mean = sum / static_cast<double>(m.n);
  if (m.n > 1) {
    double ss = 0;
    for (double x : v) ss += (x - m.mean) * (x - m.mean);
    m.sd = std::sqrt(ss / static_cast<double>(m.n - 1));
  }
  return m;
}

// The studentized statistic of a mean: mean / (sd / sqrt(n)), sd floored.
double studentized(double meanDiff, double sd, double n) {
  return meanDiff / (std::max(sd, kMinSd) / std::sqrt(n));
}

// The q-quantile (0..1) of v by linear interpolation between order statistics; v is
// reordered.
double quantile(std::vector<double>& v, double q) {
  const double pos = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(pos));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.end());
  const double a = v[lo];
  if (lo + 1 >= v.size()) return a;
  const double b = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(lo) + 1, v.end());
  return a + (b - a) * (pos - static_cast<double>(lo));
}

// Resampled mean and studentized deviation of one combination under weights w.
struct Resampled {
  double mean = std::numeric_limits<double>::quiet_NaN();
  double t = -std::numeric_limits<double>::infinity();
};

Resampled resample(const Sample& s, const Moments& m, const std::vector<uint32_t>& w) {
  double n = 0, sy = 0, syy = 0;
  for (size_t i = 0; i < s.unit.size(); ++i) {
    const double k = w[s.unit[i]];
    const double y = s.value[i] - m.mean;  // centred, so that a constant sample stays exact
    n += k;
    sy += k * y;
    syy += k * y * y;
  }
  Resampled r;
  if (n < 1) return r;
  const double d = sy / n;
  r.mean = m.mean + d;
  if (n >= 2) {
    const double var = std::max(0.0, (syy - sy * d) / (n - 1));
    r.t = studentized(d, std::sqrt(var), n);
  }
  return r;
}

int64_t choose(int n, int k) {
  int64_t c = 1;
  for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;
  return c;
}

Overfitting cscv(const std::vector<Sample>& samples, size_t units, const StatsOptions& opt) {
  Overfitting o;
  o.groups = pboGroups(units);
  o.splits = choose(o.groups, o.groups / 2);
  size_t ranked = 0;
  for (const Sample& s : samples) ranked += s.unit.empty() ? 0 : 1;
  if (units < static_cast<size_t>(o.groups)) {
    o.why = "too few instruments: " + std::to_string(units) + " for " + std::to_string(o.groups) +
            " groups";
    return o;
  }
  if (ranked < 2) {
    o.why = "fewer than two combinations";
    return o;
  }
  // Units shuffled by the seed, then cut into S groups of near-equal size.
  std::vector<uint32_t> order(units);
  std::iota(order.begin(), order.end(), 0u);
  Rng rng(opt.seed, kGroupStream);
  for (size_t i = units; i > 1; --i)
    std::swap(order[i - 1], order[rng.below(static_cast<uint32_t>(i))]);
  std::vector<int> groupOf(units);
  for (size_t i = 0; i < units; ++i) groupOf[order[i]] = static_cast<int>(i * o.groups / units);

  // Per combination and group: sum and count of its values.
  const size_t K = samples.size(), S = static_cast<size_t>(o.groups);
  std::vector<double> sum(K * S, 0);
  std::vector<double> count(K * S, 0);
  for (size_t c = 0; c < K; ++c) {
    for (size_t i = 0; i < samples[c].unit.size(); ++i) {
      const size_t g = static_cast<size_t>(groupOf[samples[c].unit[i]]);
      sum[c * S + g] += samples[c].value[i];
      count[c * S + g] += 1;
    }
  }
  // Every split of the groups into two halves: the bits of mask name the in-sample half.
  std::vector<double> inMean(K), outMean(K);
  std::vector<size_t> valid;
  for (uint32_t mask = 0; mask < (1u << S); ++mask) {
    if (std::popcount(mask) != static_cast<int>(S / 2)) continue;
    valid.clear();
    for (size_t c = 0; c < K; ++c) {
      double si = 0, ni = 0, so = 0, no = 0;
      for (size_t g = 0; g < S; ++g) {
        if (mask >> g & 1) {
          si += sum[c * S + g];
          ni += count[c * S + g];
        } else {
          so += sum[c * S + g];
          no += count[c * S + g];
        }
      }
      if (ni == 0 || no == 0) continue;
      inMean[c] = si / ni;
      outMean[c] = so / no;
      valid.push_back(c);
    }
    if (valid.size() < 2) continue;
    size_t best = valid[0];
    for (size_t c : valid)
      if (inMean[c] > inMean[best]) best = c;  // the first of equals: grid order
    // Its rank out of sample among the valid combinations, 1 = worst, ties averaged.
    double below = 0, equal = 0;
    for (size_t c : valid) {
      if (outMean[c] < outMean[best]) below += 1;
      if (outMean[c] == outMean[best]) equal += 1;
    }
    const double rank = below + (equal + 1) / 2;
    const double w = rank / (static_cast<double>(valid.size()) + 1);
    o.logits.push_back(std::log(w / (1 - w)));
  }
  if (o.logits.empty()) {
    o.why = "no split could rank its best combination";
    return o;
  }
  size_t overfit = 0;
  for (double l : o.logits) overfit += l <= 0 ? 1 : 0;
  o.pbo = static_cast<double>(overfit) / static_cast<double>(o.logits.size());
  return o;
}

}  // namespace

int pboGroups(size_t units) { return units >= 32 ? 16 : 8; }

Stats computeStats(const std::vector<Sample>& samples, size_t units, const StatsOptions& opt) {
  Stats st;
  st.combos.resize(samples.size());
  st.overfitting = cscv(samples, units, opt);
  const int64_t B = opt.bootstrap;
  if (B < 1 || units == 0 || units > std::numeric_limits<uint32_t>::max()) return st;

  // The family: combinations with enough rows, in descending order of their statistic.
  std::vector<Moments> mom(samples.size());
  std::vector<double> stat(samples.size());
  std::vector<size_t> family;
  for (size_t c = 0; c < samples.size(); ++c) {
    mom[c] = moments(samples[c].value);
    if (mom[c].n < std::max<size_t>(opt.minRows, 2)) continue;
    // Values past the double range leave nothing to resample.
    if (!std::isfinite(mom[c].mean) || !std::isfinite(mom[c].sd)) continue;
    stat[c] = studentized(mom[c].mean, mom[c].sd, static_cast<double>(mom[c].n));
    family.push_back(c);
  }
  std::stable_sort(family.begin(), family.end(),
                   [&](size_t a, size_t b) { return stat[a] > stat[b]; });
  if (family.empty()) return st;

  // The stepdown, walked from the last of the family to the first: runningMax[b] is the
  // largest resampled statistic of the combinations from position j on, and exceed[j]
  // counts the draws in which it reaches the statistic at position j.
  const size_t F = family.size();
  std::vector<double> runningMax(static_cast<size_t>(B), -std::numeric_limits<double>::infinity());
  std::vector<int64_t> exceed(F, 0);
  std::vector<uint32_t> w(units);
  std::vector<double> means, ts;
  const double tail = (1 - opt.level) / 2;
  for (size_t end = F; end > 0;) {
    const size_t begin = end > kChunk ? end - kChunk : 0;
    const size_t width = end - begin;
    means.assign(width * static_cast<size_t>(B), 0);
    ts.assign(width * static_cast<size_t>(B), 0);
    for (int64_t b = 0; b < B; ++b) {
      drawWeights(opt.seed, b, units, w);
      for (size_t k = 0; k < width; ++k) {
        const size_t c = family[begin + k];
        Resampled r = resample(samples[c], mom[c], w);
        means[k * static_cast<size_t>(B) + static_cast<size_t>(b)] = r.mean;
        ts[k * static_cast<size_t>(B) + static_cast<size_t>(b)] = r.t;
      }
    }
    for (size_t k = width; k-- > 0;) {
      const size_t j = begin + k;
      const size_t c = family[j];
      for (int64_t b = 0; b < B; ++b) {
        double& m = runningMax[static_cast<size_t>(b)];
        m = std::max(m, ts[k * static_cast<size_t>(B) + static_cast<size_t>(b)]);
        if (m >= stat[c]) ++exceed[j];
      }
      // The percentile interval from this combination's resampled means.
      std::vector<double> v;
      v.reserve(static_cast<size_t>(B));
      for (int64_t b = 0; b < B; ++b) {
        double x = means[k * static_cast<size_t>(B) + static_cast<size_t>(b)];
        if (!std::isnan(x)) v.push_back(x);
      }
      if (!v.empty()) {
        st.combos[c].ciLow = quantile(v, tail);
        st.combos[c].ciHigh = quantile(v, 1 - tail);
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

std::pair<double, double> bootstrapMeanInterval(const std::vector<double>& values,
                                                const StatsOptions& opt) {
  Sample s;
  for (size_t i = 0; i < values.size(); ++i) {
    s.unit.push_back(static_cast<uint32_t>(i));
    s.value.push_back(values[i]);
  }
  StatsOptions o = opt;
  o.minRows = 0;
  Stats st = computeStats({s}, values.size(), o);
  return {st.combos[0].ciLow.value_or(NAN), st.combos[0].ciHigh.value_or(NAN)};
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
  const Moments ma = moments(ra), mb = moments(rb);
  if (ma.sd == 0 || mb.sd == 0) return std::nullopt;
  double cov = 0;
  for (size_t i = 0; i < n; ++i) cov += (ra[i] - ma.mean) * (rb[i] - mb.mean);
  cov /= static_cast<double>(n - 1);
  return cov / (ma.sd * mb.sd);
}

}  // namespace perpsweep::report
