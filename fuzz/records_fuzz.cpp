// The record decoders against the encoders: whatever a line holds, a record that decodes
// encodes to a text that decodes to the same record again (a fixed point after one round),
// and a line that fails says why.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "records/records.h"

namespace {

template <class R>
void roundTrip(std::string_view text, perpsweep::Result<R> (*decode)(std::string_view),
               std::optional<std::string> (*encode)(const R&)) {
  perpsweep::Result<R> first = decode(text);
  if (!first.ok()) {
    FUZZ_CHECK(!first.error().empty());
    return;
  }
  std::optional<std::string> once = encode(first.value());
  FUZZ_CHECK(once.has_value());  // a number that was read can be written
  perpsweep::Result<R> second = decode(*once);
  FUZZ_CHECK(second.ok());
  std::optional<std::string> twice = encode(second.value());
  FUZZ_CHECK(twice.has_value() && *twice == *once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip(text, perpsweep::decodeRow, perpsweep::encodeRow);
  roundTrip(text, perpsweep::decodeTrade, perpsweep::encodeTrade);
  roundTrip(text, perpsweep::decodeSummary, perpsweep::encodeSummary);
  return 0;
}
