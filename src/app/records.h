// The text forms of the output records: one compact JSON line per Row or Trade,
// and the indented Summary.
#pragma once

#include <optional>
#include <string>

#include "common/common.h"

namespace perpsweep {

// Each returns the record's JSON text without a line feed, or nothing when a float of
// the record is NaN or infinite (such a record cannot be written).
std::optional<std::string> encodeRow(const Row& row);
std::optional<std::string> encodeTrade(const Trade& trade);
std::optional<std::string> encodeSummary(const Summary& summary);

}  // namespace perpsweep
