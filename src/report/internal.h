// Internal pieces of the report shared by its renderers: number and name formatting.
#pragma once

#include <string>
#include <string_view>

#include "report/report.h"

namespace perpsweep::report {

// Shown on the page and in the terminal in place of a value that cannot be represented:
// an aggregate past the range of its type (see Combo).
inline constexpr std::string_view kNoValue = "\u2013";

// x with the given decimals, never "-0.00": a value that rounds to zero prints unsigned.
// kNoValue for NaN and infinities.
std::string fixed(double x, int decimals);

// The shortest decimal that reads back to x, such as 0.05 or 12; kNoValue for NaN and
// infinities.
std::string shortNumber(double x);

// A count, or kNoValue when it is empty (a sum past the int64 range).
std::string count(const std::optional<int64_t>& n);

// "strategy1_baseline" -> "s1_base", "strategy1_refined" -> "s1_ref"; for narrow columns.
std::string shortStrategy(std::string_view strategy);

// A column's meaning in words, such as "mean ROI per instrument".
std::string_view columnTitle(Column c);

}  // namespace perpsweep::report
