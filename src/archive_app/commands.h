// perpsweep-archive's subcommands as a table (name, help, options, run), one file each, and
// what their runs share: the streams and clock the entry point builds, and the error line.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/times.h"
#include "common/common.h"
#include "simulator/simulator.h"

namespace perpsweep::archive_app {

// The exit status of a usage error, an instrument list that cannot be fetched, or an
// archive that cannot be used.
inline constexpr int kUsage = 2;

// Everything outside a command: the exchange's REST base address, the clock and pauses, and
// the standard streams.
struct CommandIO {
  std::string restBase;
  Clock& clock;
  Sleeper& sleeper;
  std::FILE* out;
  std::FILE* err;
};

// Writes "perpsweep-archive: TEXT" to the error stream, its control bytes escaped.
void reportError(const CommandIO& io, const std::string& text);

// Reports text as reportError does and returns status, the exit status it ends the run with.
int exitWith(const CommandIO& io, int status, const std::string& text);

// Writes "conflict: ..." for each bar that two archives hold with other values.
void reportConflicts(const CommandIO& io, const std::vector<std::string>& conflicts);

// An error when shard is not a shard of shards: "--shard must be from 0 to N-1".
Status checkShard(int64_t shard, int64_t shards);

// A command's run over the options parsed into its arguments; returns the exit status.
using CommandRun = std::function<int(const CommandIO&)>;

// A row of the table: the subcommand's name and help, and bind, which adds its options to
// its CLI11 subcommand, bound to arguments of their own, and returns the run over them.
struct Command {
  std::string name, help;
  std::function<CommandRun(CLI::App& sub)> bind;
};

// The row of a command whose options(sub, args) fill Args and whose run(args, io) runs it.
template <class Args>
Command command(std::string name, std::string help, void (*options)(CLI::App&, Args&),
                int (*run)(const Args&, const CommandIO&)) {
  return {std::move(name), std::move(help), [options, run](CLI::App& sub) -> CommandRun {
            auto args = std::make_shared<Args>();
            options(sub, *args);
            return [args, run](const CommandIO& io) { return run(*args, io); };
          }};
}

// fetch ARCHIVE: the recent window of each instrument and interval, history back to --since
// and funding, into one archive.
struct FetchArgs {
  std::string archive, inst, bars, since;
  int64_t shard = 0, shards = 1, maxSymbols = 0;
  double rateShare = 0.9;
  bool quiet = false, noFunding = false;
};
void addFetchOptions(CLI::App& sub, FetchArgs& args);
int runFetchCommand(const FetchArgs& args, const CommandIO& io);

// info ARCHIVE...: each series and each instrument's funding, as a table or JSON.
struct InfoArgs {
  std::vector<std::string> archives;
  bool json = false;
};
void addInfoOptions(CLI::App& sub, InfoArgs& args);
int runInfoCommand(const InfoArgs& args, const CommandIO& io);

// export ARCHIVE...: one series' bars or one instrument's funding rates, in time order.
struct ExportArgs {
  std::vector<std::string> archives;
  std::string inst, bar, from, to, format = "csv";
  bool funding = false;
};
void addExportOptions(CLI::App& sub, ExportArgs& args);
int runExportCommand(const ExportArgs& args, const CommandIO& io);

// sweep ARCHIVE...: the live sweep replayed at stored times.
struct SweepArgs {
  std::vector<std::string> archives;
  archive::ReplayTimeArgs times;
  std::string out = "sweep.jsonl", tradesOut;
  unsigned threads = 0;
  int64_t shard = 0, shards = 1, maxSymbols = 0;
  CostRates costs;
  bool gross = false, noFunding = false;
};
void addSweepOptions(CLI::App& sub, SweepArgs& args);
int runSweepCommand(const SweepArgs& args, const CommandIO& io);

}  // namespace perpsweep::archive_app
