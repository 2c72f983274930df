// The words and number forms shared by the report's renderers.
#include "report/wording.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "records/json_writer.h"
#include "report/belief.h"
#include "report/leaderboard.h"

namespace perpsweep::report {

// Gives the renderers one set of rules for turning figures into text. Numbers that cannot be shown
// become kNoValue, and signedFixed builds on fixed so that both round alike. Line breaking rests
// on displayWidth, which counts characters and not bytes. The functions that phrase a
// leaderboard's or belief's state mostly return an empty text when there is nothing to say, and
// callers test for that.
std::string fixed(double x, int decimals) {
  if (!std::isfinite(x)) return std::string(kNoValue);
  // Up to 309 digits before the point.
  char buf[400];
  // The clamp bounds the length: sign, 309 digits, point and 20 decimals make 331 characters,
  // within the buffer.
  std::snprintf(buf, sizeof buf, "%.*f", std::clamp(decimals, 0, 20), x);
  std::string s = buf;
  // A small negative can round to zero: -0.001 at two decimals prints "-0.00", which becomes
  // "0.00".
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

std::string signedFixed(double x, int decimals) {
  std::string s = fixed(x, decimals);
  // Looks at the rounded text and not at x, so 0.001 at two decimals stays "0.00" without a plus.
  if (std::isfinite(x) && s[0] != '-' && s.find_first_not_of("0.") != std::string::npos)
    s = "+" + s;
  return s;
}

std::string shortNumber(double x) {
  std::string s;
  if (!appendJsonFloat(s, x)) return std::string(kNoValue);
  return s;
}

std::string count(const std::optional<int64_t>& n) {
  // Empty is not zero: a sum that passed the int64 range is empty.
  return n ? std::to_string(*n) : std::string(kNoValue);
}

std::string shortStrategy(std::string_view strategy) {
  std::string s(strategy);
  auto replace = [&](std::string_view from, std::string_view to) {
    size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
  };
  // Matches only at the start, while the suffixes are replaced at their first occurrence anywhere:
  // "strategy7_baseline" becomes "s7_base".
  if (s.rfind("strategy", 0) == 0) s.replace(0, 8, "s");
  replace("_baseline", "_base");
  replace("_refined", "_ref");
  return s;
}

std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

size_t displayWidth(std::string_view s) {
  // Bytes of the form 10xxxxxx continue a character and are skipped, so a three-byte character
  // counts once.
  size_t n = 0;
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

std::string wrapped(const std::vector<std::string>& items, std::string_view separator,
                    std::string_view indent) {
  // The separator without its trailing spaces: ", " leaves a comma at the line's end, " " leaves
  // nothing.
  const std::string_view beforeBreak =
      separator.substr(0, separator.find_last_not_of(' ') + 1);  // npos + 1 is 0
  // The inner minimum keeps the unsigned subtraction from wrapping when the indent is wider than
  // the terminal.
  const size_t room = kTerminalColumns - std::min(kTerminalColumns, displayWidth(indent));
  std::string out, line;
  for (const std::string& item : items) {
    // Breaks fall only between items, so one wider than the room gets a line to itself, uncut.
    if (!line.empty() && displayWidth(line) + displayWidth(separator) + displayWidth(item) > room) {
      out.append(indent).append(line).append(beforeBreak) += '\n';
      line.clear();
    } else if (!line.empty()) {
      line += separator;
    }
    line += item;
  }
  if (!line.empty()) out.append(indent).append(line) += '\n';
  return out;
}

std::string_view basisWords(const Leaderboard& r) {
  if (r.Basis == RoiBasis::Net) return "net of costs";
  return r.RowsWithCosts > 0 ? "before costs" : "";
}

// Exactly 1% stays silent: of 1000 trades, 10 give no text and 11 give "1.1%". The product is
// taken in 128 bits because a count near the int64 limit would overflow when multiplied by 100.
std::string unknownFunding(const Leaderboard& r) {
  // Above 1% of the trades: enough to move a figure by more than its rounding.
  if (r.Basis != RoiBasis::Net || r.FundingTrades <= 0 ||
      static_cast<__int128>(r.FundingUnknownTrades) * 100 <= r.FundingTrades)
    return "";
  return "funding unknown for " + std::to_string(r.FundingUnknownTrades) + " of " +
         plural(r.FundingTrades, "trade", "trades") + " (" +
         fixed(100.0 * static_cast<double>(r.FundingUnknownTrades) /
                   static_cast<double>(r.FundingTrades),
               1) +
         "%): held where the archive's funding history does not reach, their net ROI holds "
         "only the funding stored";
}

std::string_view pboReading(double pbo) {
  // 0.2 itself still holds up, and 0.5 itself already counts as luck.
  if (pbo <= 0.2) return "holds up out of sample";
  if (pbo < 0.5) return "partly luck";
  return "as good as luck";
}

std::string tooFewWindows(const Belief& b, std::string_view interval) {
  const int64_t m = marketWindows(b, interval);
  // Without an assessment the need is 0, so one window is enough; no window at all is still
  // reported, as that test comes first.
  const size_t need = b.Assessed ? b.Assessed->minWindows : 0;
  if (m == 0)
    return "no market window: its interval is not one of the sweep's or the runs' times "
           "cannot be read";
  if (static_cast<size_t>(m) >= need) return "";
  const std::string replay = "; replay the archive over more windows (perpsweep-archive sweep)";
  if (m == 1)
    return "1 market window: a snapshot shows what did well in it, not what will" + replay;
  return plural(m, "market window", "market windows") + ": too few to tell skill from luck (need " +
         std::to_string(need) + ")" + replay;
}

}  // namespace perpsweep::report
