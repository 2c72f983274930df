// sweep ARCHIVE...: the live sweep replayed over the stored bars at one time or at every step
// of a range, its rows and trade lines net of costs unless --gross, and its summary.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "archive/store.h"
#include "archive_app/commands.h"
#include "records/records.h"
#include "replay/replay.h"
#include "sweep/output.h"

namespace perpsweep::archive_app {
namespace {

using namespace perpsweep::archive;

// A rate in basis points: a finite number from -10000 to 10000 (all of the notional).
const CLI::Validator basisPoints(
    [](std::string& text) -> std::string {
      // CLI11 takes an empty string as valid and other text as the error. The p != end test
      // refuses trailing text, so "2.5" passes and "2.5bp" does not. from_chars also reads "nan",
      // which compares false with both bounds, so isfinite is what refuses it.
      double x = 0;
      const char* end = text.data() + text.size();
      const auto [p, ec] = std::from_chars(text.data(), end, x);
      if (ec != std::errc() || p != end || !std::isfinite(x) || x < -10000 || x > 10000)
        return "a rate in basis points from -10000 to 10000, not \"" + text + "\"";
      return {};
    },
    "BP");

}  // namespace

void addSweepOptions(CLI::App& sub, SweepArgs& a) {
  sub.add_option("ARCHIVE", a.archives, "one or more archives, read together")->required();
  sub.add_option("--at", a.times.at,
                 "one replay time (2026-01-01, RFC 3339), or latest: the newest bars as stored");
  sub.add_option("--from", a.times.from, "first replay time");
  sub.add_option("--to", a.times.to, "last replay time (included when a step lands on it)");
  sub.add_option("--every", a.times.every, "step between replay times: 30m, 6h, 1d");
  sub.add_option("--out", a.out, "sweep file (default sweep.jsonl)");
  sub.add_option("--trades-out", a.tradesOut, "trade file (default: none)");
  sub.add_option("--threads", a.threads, "worker threads (default: the machine's cores)");
  sub.add_option("--shards", a.shards, "total shards of the instruments (default 1)");
  sub.add_option("--shard", a.shard, "this worker's shard index (default 0)");
  sub.add_option("--max-symbols", a.maxSymbols, "most instruments per time (0: all of the shard)");
  sub.add_option("--taker-fee", a.costs.TakerFeeBp,
                 "fee of market and stop orders, basis points of notional (default 5)")
      ->check(basisPoints);
  sub.add_option("--maker-fee", a.costs.MakerFeeBp,
                 "fee of the take-profit limit orders, basis points; below 0 for a rebate "
                 "(default 2)")
      ->check(basisPoints);
  sub.add_option("--slippage", a.costs.SlippageBp,
                 "slippage of market and stop orders, basis points of notional (default 2)")
      ->check(basisPoints);
  sub.add_flag("--gross", a.gross,
               "charge no costs: the rows are the live sweep's, without the net figures");
  sub.add_flag("--no-funding", a.noFunding,
               "charge no funding: the net figures leave it out, and no funding keys");
}

// The steps run from cheap to lasting: options, archives, the check for nothing to replay, and
// only then the output files. An error found early leaves an existing sweep file as it was.
int runSweepCommand(const SweepArgs& a, const CommandIO& io) {
  auto times = replayTimes(a.times, io.clock.wallMs());
  if (!times.ok()) return exitWith(io, kUsage, times.error());
  if (Status s = checkShard(a.shard, a.shards); !s.ok()) return exitWith(io, kUsage, s.error());
  // This opening is only a test: each store is closed again at the end of its turn, and the replay
  // receives the paths. An archive that cannot be opened is reported here, before any output file
  // exists.
  for (const std::string& path : a.archives) {
    auto s = Store::open(path, Store::Mode::ReadOnly);
    if (!s.ok()) return exitWith(io, kUsage, s.error());
  }
  replay::ReplayOptions o;
  o.archives = a.archives;
  // Every replay time carries the latest flag, which is set only for --at latest.
  for (int64_t t : times.value().times) o.times.push_back({t, times.value().latest});
  o.shard = a.shard;
  o.shards = a.shards;
  o.maxSymbols = a.maxSymbols;
  // hardware_concurrency may return 0 when the number of cores is unknown, so at least one thread
  // is asked for.
  o.threads = a.threads > 0 ? a.threads : std::max(1u, std::thread::hardware_concurrency());
  o.outName = a.out;
  // With --gross o.costs keeps its default, and fee or slippage rates given beside it go unused.
  if (!a.gross) o.costs = a.costs;
  o.funding = !a.noFunding;
  // Nothing to replay is said before any output file is made or truncated.
  auto nothing = replay::nothingToReplay(o);
  // There are two outcomes to tell apart: an error while looking returns kUsage, while a
  // successful look that finds nothing to replay carries its message as the value and returns 1.
  if (!nothing.ok()) return exitWith(io, kUsage, nothing.error());
  if (nothing.value()) return exitWith(io, 1, *nothing.value());
  auto sweepFile = createOutputFile(a.out);
  if (!sweepFile.ok()) return exitWith(io, kUsage, sweepFile.error());
  JsonlStream sweep(std::move(sweepFile).value(), a.out);
  std::unique_ptr<JsonlStream> trades;
  if (!a.tradesOut.empty()) {
    auto tradeFile = createOutputFile(a.tradesOut);
    if (!tradeFile.ok()) {
      // The sweep file is already open at this point, so its stream is closed before the early
      // return, as on the other ways out below.
      sweep.close();
      return exitWith(io, kUsage, tradeFile.error());
    }
    trades = std::make_unique<JsonlStream>(std::move(tradeFile).value(), a.tradesOut);
  }
  // Without --trades-out the trades pointer is null, and the later uses of it check for that.
  replay::ReplayResult r = replay::runReplay(o, sweep, trades.get());
  // When both are set, error wins over nothing, for the status as well as the text. No summary is
  // printed on this path.
  if (r.error || r.nothing) {
    if (trades) trades->close();
    sweep.close();
    return exitWith(io, r.error ? kUsage : 1, r.error ? *r.error : *r.nothing);
  }
  reportConflicts(io, r.conflicts);
  // The count can exceed the messages kept: 25 conflicts with 20 kept print 20 lines and then
  // "conflict: 5 more".
  if (r.conflictCount > static_cast<int64_t>(r.conflicts.size()))
    std::fprintf(
        io.err, "conflict: %lld more\n",
        static_cast<long long>(r.conflictCount - static_cast<int64_t>(r.conflicts.size())));
  // The rounded totals must be put into r.total before encodeSummary reads it.
  r.totals.rounded().into(r.total);
  std::string summaryLoss;
  // No text means that a figure is not finite. An empty line is then printed in the summary's
  // place, and the reason waits in summaryLoss to be reported with the files' losses.
  if (std::optional<std::string> text = encodeSummary(r.total)) {
    std::fprintf(io.out, "%s\n", text->c_str());
    if (std::fflush(io.out) != 0) summaryLoss = "standard output: summary not written";
  } else {
    std::fprintf(io.out, "\n");
    summaryLoss = "standard output: summary not written: non-finite number";
  }
  // Both streams are closed before lossReport is asked below, so the reports are read once writing
  // has ended.
  if (trades) trades->close();
  sweep.close();
  // From here the status only goes from 0 to 1. Conflicts, all-stale data and lost output each set
  // it, and none of them stops the remaining reports.
  int status = r.conflictCount > 0 ? 1 : 0;
  if (r.allStale) {
    reportError(io, *r.allStale);
    status = 1;
  }
  // An empty report means nothing was lost and is skipped; a run without a trade file puts an
  // empty string in that place.
  for (const std::string& loss :
       {sweep.lossReport(), trades ? trades->lossReport() : std::string(), summaryLoss}) {
    if (loss.empty()) continue;
    std::fprintf(io.err, "%s\n", escapeControls(loss).c_str());
    status = 1;
  }
  return status;
}

}  // namespace perpsweep::archive_app
