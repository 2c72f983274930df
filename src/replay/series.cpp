// Reading an instrument's series and funding from several archives.
#include "replay/series.h"

#include <limits>

namespace perpsweep::replay {

Status readStretches(const std::vector<archive::Store*>& readers, const std::string& inst,
                     const IntervalSpec& iv, const std::vector<Stretch>& stretches,
                     bool confirmedOnly, Series& s, std::vector<std::string>& conflicts) {
  s.candles.clear();
  s.confirmed.clear();
  for (const auto& [from, to] : stretches) {
    auto bars = archive::mergedBars(readers, inst, iv.label, from, to, conflicts, confirmedOnly);
    if (!bars.ok()) return Status::Error(bars.error());
    for (const archive::Bar& b : bars.value())
      s.candles.push_back(Candle{b.OpenTime, b.Open, b.High, b.Low, b.Close, b.Volume});
    if (!confirmedOnly)
      for (const archive::Bar& b : bars.value()) s.confirmed.push_back(b.Confirmed);
  }
  return {};
}

// The funding of an instrument over every archive: the stored times and rates, and the spans
// known complete.
Status readFunding(const std::vector<archive::Store*>& readers, const std::string& inst,
                   FundingSchedule& out) {
  out.times.clear();
  out.rates.clear();
  out.known.clear();
  auto rows = archive::mergedFunding(readers, inst, std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max());
  if (!rows.ok()) return Status::Error(rows.error());
  auto spans = archive::mergedFundingCoverage(readers, inst);
  if (!spans.ok()) return Status::Error(spans.error());
  for (const archive::FundingRow& r : rows.value()) {
    out.times.push_back(r.FundingTime);
    out.rates.push_back(r.Rate);
  }
  for (const archive::Span& s : spans.value()) out.known.emplace_back(s.from, s.to);
  return {};
}

// The open time of the newest confirmed bar of a series in any of the archives.
Result<std::optional<int64_t>> newestConfirmed(const std::vector<archive::Store*>& readers,
                                               const std::string& inst, const IntervalSpec& iv) {
  std::optional<int64_t> newest;
  for (archive::Store* store : readers) {
    auto nth = store->nthNewest(inst, iv.label, std::numeric_limits<int64_t>::max(), 1, true);
    if (!nth.ok()) return Status::Error(nth.error());
    if (nth.value() && (!newest || *nth.value() > *newest)) newest = nth.value();
  }
  return newest;
}

}  // namespace perpsweep::replay
