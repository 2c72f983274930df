// fetch ARCHIVE: the instrument list (or --inst), then each instrument's funding and each
// series' recent window and history into the archive, with a progress line on a terminal.
#include <unistd.h>

#include <memory>

#include "archive/fetch.h"
#include "archive/store.h"
#include "archive_app/commands.h"
#include "archive_app/progress.h"
#include "marketdata/marketdata.h"
#include "marketdata/universe.h"

namespace perpsweep::archive_app {

using namespace perpsweep::archive;

void addFetchOptions(CLI::App& sub, FetchArgs& a) {
  sub.add_option("ARCHIVE", a.archive, "archive file (created when missing)")->required();
  sub.add_option("--inst", a.inst, "instruments, comma-separated (default: the exchange's list)");
  sub.add_option("--bars", a.bars,
                 "intervals, comma-separated: 1m,3m,5m,15m,30m,1h,2h (default all)");
  sub.add_option("--since", a.since,
                 "reach back to this time: 2026-01-01, RFC 3339, or a duration such as 90d");
  sub.add_option("--shards", a.shards, "total shards of the instrument list (default 1)");
  sub.add_option("--shard", a.shard, "this worker's shard index (default 0)");
  sub.add_option("--max-symbols", a.maxSymbols, "most instruments (0: all of the shard)");
  sub.add_option("--rate-share", a.rateShare,
                 "share of the exchange's request limits to use (default 0.9)")
      ->check(CLI::Range(0.01, 1.0));
  sub.add_flag("--quiet", a.quiet, "no progress line");
  sub.add_flag("--no-funding", a.noFunding, "fetch no funding rates (candles only)");
}

// Everything that needs only the options (shard, intervals, --since) is checked before the archive
// is opened, and the archive is opened and locked before the instrument list is fetched. Failed
// and refused entries are printed but leave the exit status as it is; a write error or a failed
// flush makes it 1.
int runFetchCommand(const FetchArgs& a, const CommandIO& io) {
  if (Status s = checkShard(a.shard, a.shards); !s.ok()) return exitWith(io, kUsage, s.error());
  auto intervals = intervalsOf(a.bars);
  if (!intervals.ok()) return exitWith(io, kUsage, intervals.error());
  FetchOptions o;
  o.restBase = io.restBase;
  o.intervals = intervals.value();
  o.rateShare = a.rateShare;
  o.funding = !a.noFunding;
  if (!a.since.empty()) {
    // A duration counts back from the wall clock: 90d is 7,776,000,000 ms before now. An empty
    // result means the text is neither a time nor a duration, while without --since o.since keeps
    // its default.
    o.since = parseTimeOrAgo(a.since, io.clock.wallMs());
    if (!o.since)
      return exitWith(io, kUsage,
                      "--since: \"" + a.since +
                          "\" is not a time (2026-01-01, RFC 3339) or a duration (90d, 12h)");
  }
  // ReadWrite creates a missing archive, so this comes after the option checks: a mistyped option
  // then leaves no new file behind.
  auto store = Store::open(a.archive, Store::Mode::ReadWrite);
  if (!store.ok()) return exitWith(io, kUsage, store.error());
  if (Status lock = store.value()->lockForFetch(); !lock.ok())
    return exitWith(io, kUsage, lock.error());
  HttpClient client(HttpOptions{kCandleClientTimeoutMs, ""});
  // Instruments named with --inst are used in the order given with empty items dropped, so "A,,B"
  // gives two. The shard and --max-symbols are not applied to them, and they are not noted in the
  // store.
  if (!a.inst.empty()) {
    o.instruments = listItems(a.inst);
  } else {
    auto list = fetchInstruments(o.restBase, client, io.sleeper);
    if (!list.ok()) {
      std::fprintf(io.err, "fetch instruments failed: %s\n", escapeControls(list.error()).c_str());
      return kUsage;
    }
    o.instruments = selectSymbols(list.value(), a.shard, a.shards, a.maxSymbols);
    // Only a selection from the exchange's list is noted, with the time. A failure here is a
    // failed write, so the status is 1 and not kUsage.
    if (Status s = store.value()->noteInstruments(o.instruments, io.clock.wallMs()); !s.ok())
      return exitWith(io, 1, s.error());
  }
  std::unique_ptr<TerminalProgress> progress;
  // Without a terminal on the error stream the pointer stays null and runFetch gets no sink, which
  // keeps carriage returns and erase codes out of a redirected log.
  if (!a.quiet && isatty(fileno(io.err)))
    progress = std::make_unique<TerminalProgress>(io.clock, io.err);
  FetchReport r = runFetch(*store.value(), client, io.clock, io.sleeper, o, progress.get());
  // Destroying the progress object clears its line. The lines below go to the same stream and
  // would otherwise start at the end of the drawn text.
  progress.reset();
  for (const std::string& f : r.failures)
    std::fprintf(io.err, "failed: %s\n", escapeControls(f).c_str());
  for (const std::string& h : r.hostile)
    std::fprintf(io.err, "refused: %s\n", escapeControls(h).c_str());
  if (r.rateLimited > 0) {
    char rates[160];
    // The funding rate is printed only when the report carries one; otherwise the line names two
    // rates.
    if (r.funding)
      std::snprintf(rates, sizeof rates, "%.2f candle, %.2f history and %.2f funding", r.candleRate,
                    r.historyRate, r.funding->rate);
    else
      std::snprintf(rates, sizeof rates, "%.2f candle and %.2f history", r.candleRate,
                    r.historyRate);
    std::fprintf(io.err, "rate limited %lld times: pacing lowered to %s requests/s\n",
                 static_cast<long long>(r.rateLimited), rates);
  }
  // The summary is written even when the fetch ended in a write error, which is reported after it.
  std::fprintf(io.out, "%s\n", summaryLine(r, o.intervals.size()).c_str());
  if (r.writeError) return exitWith(io, 1, "write " + a.archive + ": " + *r.writeError);
  return std::fflush(io.out) == 0 ? 0 : 1;
}

}  // namespace perpsweep::archive_app
