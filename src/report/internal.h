// Internal pieces of the report shared by its renderers: number and name formatting.
#pragma once

#include <string>
#include <string_view>

#include "report/report.h"

namespace perpsweep::report {

// x with the given decimals, never "-0.00": a value that rounds to zero prints unsigned.
std::string fixed(double x, int decimals);

// The shortest decimal that reads back to x, such as 0.05 or 12.
std::string shortNumber(double x);

// "strategy1_baseline" -> "s1_base", "strategy1_refined" -> "s1_ref"; for narrow columns.
std::string shortStrategy(std::string_view strategy);

// A column's meaning in words, such as "mean ROI per instrument".
std::string_view columnTitle(Column c);

}  // namespace perpsweep::report
