// Writes an archive of markets with no edge but strong common moves, for the report's
// calibration run: INSTRUMENTS driftless geometric random walks per interval, 60% of each
// bar's log-return variance shared by all, confirmed bars from 26 days before the start on.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/store.h"
#include "common/grid.h"

namespace {

using namespace perpsweep;

// 2026-01-05T00:00:00Z: the first replay day.
constexpr int64_t kStartMs = 1767571200000;
constexpr int64_t kDayMs = 86400000;
// The 2h window of 300 bars reaches 25 days back; one more day keeps every window full.
constexpr int64_t kHistoryDays = 26;
constexpr double kCommonShare = 0.6;
// Per-bar log-return volatility of 1m bars; longer bars scale by the square root of time,
// as a random walk's do.
constexpr double kVolatility1m = 0.001;
// Bars written per instrument in one transaction.
constexpr int64_t kPageBars = 4096;
// Steps of the random walk inside one bar.
constexpr int kSteps = 8;

bool parseCount(const char* text, long long lo, long long hi, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  long long seed = 0, instruments = 0, days = 0;
  if (argc != 5 || !parseCount(argv[1], 0, UINT32_MAX, seed) ||
      !parseCount(argv[2], 1, 1000, instruments) || !parseCount(argv[3], 1, 3650, days)) {
    std::fprintf(stderr, "usage: market_archive_gen SEED INSTRUMENTS DAYS PATH\n");
    return 2;
  }
  const std::string path = argv[4];
  // A new archive: bars left over from another seed would be kept as they were.
  if (std::filesystem::exists(path)) {
    std::fprintf(stderr, "market_archive_gen: %s exists\n", path.c_str());
    return 1;
  }
  auto store = archive::Store::open(path, archive::Store::Mode::ReadWrite);
  if (!store.ok()) {
    std::fprintf(stderr, "market_archive_gen: %s\n", store.error().c_str());
    return 1;
  }

  std::vector<std::string> ids;
  for (long long i = 0; i < instruments; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "I%02lld-USDT-SWAP", i);
    ids.push_back(id);
  }
  const int64_t from = kStartMs - kHistoryDays * kDayMs;
  const int64_t to = kStartMs + days * kDayMs;
  const size_t n = ids.size();
  const double common = std::sqrt(kCommonShare), own = std::sqrt(1 - kCommonShare);

  for (size_t k = 0; k < kIntervals.size(); ++k) {
    const IntervalSpec& iv = kIntervals[k];
    const double sigma = kVolatility1m * std::sqrt(static_cast<double>(iv.spacingMs) / 60000.0);
    // Each interval walks on its own: the seed and the interval alone fix its bars.
    std::seed_seq seq{static_cast<uint64_t>(seed), static_cast<uint64_t>(k)};
    std::mt19937_64 gen(seq);
    std::normal_distribution<double> normal(0, 1);
    // Price levels spread from 0.1 to 1000 so that no one scale is special.
    std::vector<double> price(n);
    for (double& p : price) p = std::pow(10.0, -1 + 4 * std::generate_canonical<double, 53>(gen));

    std::vector<std::vector<archive::Bar>> pages(n);
    std::vector<archive::Bar> bars(n);
    const double stepSigma = sigma / std::sqrt(static_cast<double>(kSteps));
    // Prices are martingales: a long position expects nothing. (A log-price without this
    // drag rises on average by half its variance, which every long and short strategy
    // would earn for holding.)
    const double drag = stepSigma * stepSigma / 2;
    for (int64_t first = from; first < to; first += kPageBars * iv.spacingMs) {
      const int64_t last = std::min(to, first + kPageBars * iv.spacingMs);
      for (auto& page : pages) page.clear();
      for (int64_t t = first; t < last; t += iv.spacingMs) {
        for (size_t i = 0; i < n; ++i) {
          bars[i].OpenTime = t;
          bars[i].Open = bars[i].High = bars[i].Low = price[i];
        }
        // The bar is walked in steps, its high and low the extremes of the path: wicks
        // drawn apart from the path would revert by themselves and hand a take-profit
        // ladder an edge that no market gives.
        for (int step = 0; step < kSteps; ++step) {
          const double market = normal(gen);
          for (size_t i = 0; i < n; ++i) {
            price[i] *= std::exp(stepSigma * (common * market + own * normal(gen)) - drag);
            bars[i].High = std::max(bars[i].High, price[i]);
            bars[i].Low = std::min(bars[i].Low, price[i]);
          }
        }
        for (size_t i = 0; i < n; ++i) {
          archive::Bar& b = bars[i];
          b.Close = price[i];
          b.Volume = 1000 * std::exp(0.5 * normal(gen));
          b.Confirmed = true;
          pages[i].push_back(b);
        }
      }
      for (size_t i = 0; i < n; ++i) {
        auto r = store.value()->writePage(ids[i], iv.label, pages[i], archive::Span{first, last});
        if (!r.ok()) {
          std::fprintf(stderr, "market_archive_gen: %s\n", r.error().c_str());
          return 1;
        }
      }
    }
  }
  if (Status s = store.value()->noteInstruments(ids, to); !s.ok()) {
    std::fprintf(stderr, "market_archive_gen: %s\n", s.error().c_str());
    return 1;
  }
  return 0;
}
