// perpsweep-archive: keeps a candle and funding archive in SQLite up to date from the exchange
// (fetch), shows (info) and exports (export) what it holds, and replays the sweep over it
// (sweep). The entry point builds the table of subcommands, parses and runs the one given.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "archive_app/commands.h"
#include "common/common.h"

#ifndef PERPSWEEP_REST_BASE
#error "PERPSWEEP_REST_BASE must be set by the build"
#endif

namespace {

// The build's REST base address. An end-to-end test build is pointed at its mock exchange
// at run time by the variable it was built to read; a shipped program reads none.
std::string restBase() {
#ifdef PERPSWEEP_REST_BASE_VARIABLE
  if (const char* base = std::getenv(PERPSWEEP_REST_BASE_VARIABLE)) return base;
#endif
  return PERPSWEEP_REST_BASE;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace perpsweep;
  using namespace perpsweep::archive_app;
  // A write past the file-size limit is an error to report, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  const Command commands[] = {
      command("fetch",
              "Fetch the recent window of each instrument and interval, and history back to "
              "--since",
              addFetchOptions, runFetchCommand),
      command("info",
              "Show each stored series (range, bars, gaps, unconfirmed bars and those of them "
              "left stale) and each instrument's funding rates",
              addInfoOptions, runInfoCommand),
      command("export",
              "Write one series' bars, or one instrument's funding rates, in time order to "
              "standard output",
              addExportOptions, runExportCommand),
      command("sweep",
              "Replay the sweep over the stored candles at one time or at every step of a range",
              addSweepOptions, runSweepCommand),
  };
  CLI::App app{"Keeps a candle archive of the exchange's USDT perpetual swaps in SQLite."};
  app.require_subcommand(1);
  std::vector<std::pair<CLI::App*, CommandRun>> runs;
  for (const Command& c : commands) {
    CLI::App* sub = app.add_subcommand(c.name, c.help);
    runs.emplace_back(sub, c.bind(*sub));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? 0 : kUsage;
  }
  RealClock clock;
  RealSleeper sleeper;
  const CommandIO io{restBase(), clock, sleeper, stdout, stderr};
  for (const auto& [sub, run] : runs)
    if (*sub) return run(io);
  return kUsage;
}
