// The text forms of the output records in both directions: one compact JSON line per Row
// or Trade and the indented Summary, written by the sweep and read back by the report.
// One key table per record decides both directions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/common.h"
#include "records/record.h"

namespace perpsweep {

// Each returns the record's JSON text without a line feed, or nothing when a float of
// the record is NaN or infinite (such a record cannot be written).
std::optional<std::string> encodeRow(const Row& row);
std::optional<std::string> encodeTrade(const Trade& trade);
std::optional<std::string> encodeSummary(const Summary& summary);

// Each reads one record's text: every key of the record present with its type (a text,
// a number, or an integer within 64 bits), a nested key only inside its object; other keys
// (a top-level "metrics.wins" among them) are ignored, and a later duplicate key wins, a
// repeated object whole. The error says what is wrong: "empty line", "not JSON: <reader's
// words>", "not a JSON object", "missing key \"metrics.wins\"", "\"threshold\" is not a
// number", or that a trade line was given as a row or the other way round.
Result<Row> decodeRow(std::string_view text);
Result<Trade> decodeTrade(std::string_view text);
Result<Summary> decodeSummary(std::string_view text);

}  // namespace perpsweep
