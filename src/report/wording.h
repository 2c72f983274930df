// The words and number forms that the terminal, the files and the page share: numbers with
// fixed decimals, signed or in their shortest form, counts, plurals, short strategy names,
// texts wrapped to the terminal's width, and the sentences on costs, market windows and PBO.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace perpsweep::report {

struct Belief;       // belief.h
struct Leaderboard;  // leaderboard.h

// Shown on the page and in the terminal in place of a value that cannot be represented:
// an aggregate past the range of its type (see Combo).
inline constexpr std::string_view kNoValue = "\u2013";

// The terminal's width, in columns.
inline constexpr size_t kTerminalColumns = 80;

// x with the given decimals, never "-0.00": a value that rounds to zero prints unsigned.
// kNoValue for NaN and infinities.
std::string fixed(double x, int decimals);

// fixed(x, decimals) with a "+" before a value that does not round to zero or below, such
// as "+1.43"; kNoValue for NaN and infinities.
std::string signedFixed(double x, int decimals = 2);

// The shortest decimal that reads back to x, such as 0.05 or 12; kNoValue for NaN and
// infinities.
std::string shortNumber(double x);

// A count, or kNoValue when it is empty (a sum past the int64 range).
std::string count(const std::optional<int64_t>& n);

// "strategy1_baseline" -> "s1_base", "strategy1_refined" -> "s1_ref"; for narrow columns.
std::string shortStrategy(std::string_view strategy);

// "1 instrument", "2 instruments".
std::string plural(int64_t n, std::string_view one, std::string_view many);

// Columns that s takes on a terminal: one per character of UTF-8 (escaped texts are valid
// UTF-8).
size_t displayWidth(std::string_view s);

// The items joined by `separator` into lines of at most kTerminalColumns columns, each
// starting with `indent`; a line that breaks ends in the separator without its spaces. An
// item longer than a line stands alone.
std::string wrapped(const std::vector<std::string>& items, std::string_view separator,
                    std::string_view indent);

// What the leaderboard's ROI figures are of, in words: "net of costs", or "before costs"
// when rows had costs but the figures are gross; empty when no row had costs.
std::string_view basisWords(const Leaderboard& r);

// Once more than 1% of the ranked trades were held where the funding history is unknown,
// how many, in words; else empty.
std::string unknownFunding(const Leaderboard& r);

// How a PBO reads: "holds up out of sample" (0.2 or less), "partly luck" (below 0.5),
// "as good as luck".
std::string_view pboReading(double pbo);

// Why the market windows of an interval are too few for any figure, in words; empty when
// there are enough.
std::string tooFewWindows(const Belief& b, std::string_view interval);

}  // namespace perpsweep::report
