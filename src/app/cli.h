// The command line: five flags, their syntax, messages, usage text and exit statuses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"

namespace perpsweep {

// The whole run-time configuration.
struct Settings {
  int64_t shard = 0;
  int64_t shards = 1;
  std::string out = "sweep.jsonl";
  std::string tradesOut;
  int64_t maxSymbols = 0;
};

struct CommandLine {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Settings settings;
  std::string stderrText;  // message and usage text for Help and Error
  int exitStatus = 0;      // 0 for Run and Help, 2 for Error
};

// Parses the arguments after the program name; program names the usage text. Texts taken
// from the arguments reach the messages quoted (a value) or through escapeControls (a flag
// name, a malformed argument).
CommandLine parseCommandLine(std::string_view program, const std::vector<std::string>& args);

// "Usage of <program>:" and each flag in byte-wise order with its type, text and default.
// Control bytes in program are escaped as escapeControls does.
std::string usageText(std::string_view program);

// A signed 64-bit integer with optional sign, 0x/0o/0b or leading-0 prefixes and single
// underscores between digits. Errors: "parse error", "value out of range".
Result<int64_t> parseFlagInt(std::string_view s);

// s as Go's %q verb (strconv.Quote) shows it: in double quotes, with \" and \\, the escapes
// \a \b \f \n \r \t \v, other ASCII controls and bytes outside valid UTF-8 as \xHH, and
// characters that are not printable (Unicode 15.0 categories L, M, N, P, S and the space
// are) as \uXXXX or \UXXXXXXXX; printable characters stay as they are.
std::string quoteText(std::string_view s);

}  // namespace perpsweep
