// perpsweep-archive: keeps a candle and funding archive in SQLite up to date from the exchange
// (fetch), shows (info) and exports (export) what it holds, and replays the sweep over it
// (sweep). Every text from outside reaches the terminal through escapeControls.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/fetch.h"
#include "archive/store.h"
#include "archive/times.h"
#include "common/common.h"
#include "common/grid.h"
#include "marketdata/marketdata.h"
#include "marketdata/universe.h"
#include "records/json_writer.h"
#include "records/records.h"
#include "replay/replay.h"
#include "sweep/output.h"

#ifndef PERPSWEEP_REST_BASE
#error "PERPSWEEP_REST_BASE must be set by the build"
#endif

namespace {

using namespace perpsweep;
using namespace perpsweep::archive;

constexpr int kUsage = 2;

void err(const std::string& text) {
  std::fprintf(stderr, "perpsweep-archive: %s\n", escapeControls(text).c_str());
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The intervals named by a comma-separated list of the sweep's labels, in grid order.
Result<std::vector<const IntervalSpec*>> intervalsOf(const std::string& list) {
  std::vector<const IntervalSpec*> out;
  if (list.empty()) {
    for (const IntervalSpec& iv : kIntervals) out.push_back(&iv);
    return out;
  }
  std::vector<bool> chosen(kIntervals.size());
  for (const std::string& label : splitList(list)) {
    const IntervalSpec* iv = findInterval(label);
    if (!iv)
      return Status::Error("unknown interval \"" + label + "\" (1m, 3m, 5m, 15m, 30m, 1h, 2h)");
    chosen[static_cast<size_t>(iv - kIntervals.data())] = true;
  }
  for (size_t i = 0; i < kIntervals.size(); ++i)
    if (chosen[i]) out.push_back(&kIntervals[i]);
  if (out.empty()) return Status::Error("--bars names no interval");
  return out;
}

// The progress line on a terminal, redrawn at most five times a second.
class TerminalProgress : public ProgressSink {
 public:
  explicit TerminalProgress(Clock& clock) : clock_(clock) {}
  ~TerminalProgress() override {
    if (drawn_) std::fputs("\r\x1b[K", stderr);
  }
  void update(const FetchProgress& p) override {
    const int64_t now = clock_.steadyMs();
    if (drawn_ && now - last_ < 200) return;
    last_ = now;
    drawn_ = true;
    char rate[32] = "";
    if (p.elapsedSeconds > 0)
      std::snprintf(rate, sizeof rate, "%.1f req/s",
                    static_cast<double>(p.requests) / p.elapsedSeconds);
    std::string left = "estimating";
    if (p.secondsLeft) {
      const int64_t s = static_cast<int64_t>(*p.secondsLeft);
      char buf[32];
      if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lldh%02lldm left", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60));
      else
        std::snprintf(buf, sizeof buf, "%lldm%02llds left", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
      left = buf;
    }
    std::string line = std::to_string(p.instrument) + "/" + std::to_string(p.instruments) + " " +
                       escapeControls(p.inst) + " " + p.interval + " \u00b7 " +
                       std::to_string(p.barsStored) + " bars stored \u00b7 " + rate + " \u00b7 " +
                       left;
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
  }

 private:
  Clock& clock_;
  int64_t last_ = 0;
  bool drawn_ = false;
};

struct FetchArgs {
  std::string archive, inst, bars, since;
  int64_t shard = 0, shards = 1, maxSymbols = 0;
  double rateShare = 0.9;
  bool quiet = false, noFunding = false;
};

int runFetchCommand(const FetchArgs& a) {
  RealClock clock;
  RealSleeper sleeper;
  auto intervals = intervalsOf(a.bars);
  if (!intervals.ok()) {
    err(intervals.error());
    return kUsage;
  }
  FetchOptions o;
  o.restBase = PERPSWEEP_REST_BASE;
  o.intervals = intervals.value();
  o.rateShare = a.rateShare;
  o.funding = !a.noFunding;
  if (!a.since.empty()) {
    o.since = parseTimeOrAgo(a.since, clock.wallMs());
    if (!o.since) {
      err("--since: \"" + a.since +
          "\" is not a time (2026-01-01, RFC 3339) or a duration (90d, 12h)");
      return kUsage;
    }
  }
  auto store = Store::open(a.archive, Store::Mode::ReadWrite);
  if (!store.ok()) {
    err(store.error());
    return kUsage;
  }
  if (Status lock = store.value()->lockForFetch(); !lock.ok()) {
    err(lock.error());
    return kUsage;
  }
  HttpClient client(HttpOptions{kCandleClientTimeoutMs, ""});
  if (!a.inst.empty()) {
    o.instruments = splitList(a.inst);
  } else {
    auto list = fetchInstruments(o.restBase, client, sleeper);
    if (!list.ok()) {
      std::fprintf(stderr, "fetch instruments failed: %s\n", escapeControls(list.error()).c_str());
      return kUsage;
    }
    o.instruments = selectSymbols(list.value(), a.shard, a.shards, a.maxSymbols);
    if (Status s = store.value()->noteInstruments(o.instruments, clock.wallMs()); !s.ok()) {
      err(s.error());
      return 1;
    }
  }
  std::unique_ptr<TerminalProgress> progress;
  if (!a.quiet && isatty(STDERR_FILENO)) progress = std::make_unique<TerminalProgress>(clock);
  FetchReport r = runFetch(*store.value(), client, clock, sleeper, o, progress.get());
  progress.reset();
  for (const std::string& f : r.failures)
    std::fprintf(stderr, "failed: %s\n", escapeControls(f).c_str());
  for (const std::string& h : r.hostile)
    std::fprintf(stderr, "refused: %s\n", escapeControls(h).c_str());
  if (r.rateLimited > 0) {
    char rates[160];
    if (r.funding)
      std::snprintf(rates, sizeof rates, "%.2f candle, %.2f history and %.2f funding", r.candleRate,
                    r.historyRate, r.funding->rate);
    else
      std::snprintf(rates, sizeof rates, "%.2f candle and %.2f history", r.candleRate,
                    r.historyRate);
    std::fprintf(stderr, "rate limited %lld times: pacing lowered to %s requests/s\n",
                 static_cast<long long>(r.rateLimited), rates);
  }
  std::printf("%s\n", summaryLine(r, o.intervals.size()).c_str());
  if (r.writeError) {
    err("write " + a.archive + ": " + *r.writeError);
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

void reportConflicts(const std::vector<std::string>& conflicts) {
  for (const std::string& c : conflicts)
    std::fprintf(stderr, "conflict: %s\n", escapeControls(c).c_str());
}

std::string jsonString(const std::string& s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

int runInfo(const std::vector<std::string>& paths, bool json) {
  auto stores = openForReading(paths);
  if (!stores.ok()) {
    err(stores.error());
    return kUsage;
  }
  std::vector<std::string> conflicts;
  auto info = mergedInfo(pointersTo(stores.value()), conflicts);
  if (!info.ok()) {
    err(info.error());
    return kUsage;
  }
  auto funding = mergedFundingInfo(pointersTo(stores.value()));
  if (!funding.ok()) {
    err(funding.error());
    return kUsage;
  }
  reportConflicts(conflicts);
  std::string out;
  if (json) {
    // One object a series, then one an instrument with funding: those have "funding_rates"
    // where the series have "bar".
    std::vector<std::string> objects;
    for (const SeriesInfo& s : info.value())
      objects.push_back("{\"inst_id\":" + jsonString(s.inst) + ",\"bar\":" + jsonString(s.bar) +
                        ",\"first\":\"" + formatTime(s.first) + "\",\"last\":\"" +
                        formatTime(s.last) + "\",\"bars\":" + std::to_string(s.count) +
                        ",\"missing\":" + std::to_string(s.missing) +
                        ",\"unconfirmed\":" + std::to_string(s.unconfirmed) +
                        ",\"stale\":" + std::to_string(s.stale) + "}");
    for (const FundingInfo& f : funding.value())
      objects.push_back("{\"inst_id\":" + jsonString(f.inst) + ",\"first\":\"" +
                        formatTime(f.first) + "\",\"last\":\"" + formatTime(f.last) +
                        "\",\"funding_rates\":" + std::to_string(f.count) + "}");
    out = "[";
    for (size_t i = 0; i < objects.size(); ++i) out += (i ? ",\n" : "\n") + objects[i];
    out += objects.empty() ? "]\n" : "\n]\n";
  } else {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-20s %-4s %-20s %-20s %8s %8s %6s %5s\n", "instrument", "bar",
                  "first", "last", "bars", "missing", "unconf", "stale");
    out = buf;
    for (const SeriesInfo& s : info.value()) {
      std::snprintf(buf, sizeof buf, "%-20s %-4s %-20s %-20s %8lld %8lld %6lld %5lld\n",
                    escapeControls(s.inst).c_str(), escapeControls(s.bar).c_str(),
                    formatTime(s.first).c_str(), formatTime(s.last).c_str(),
                    static_cast<long long>(s.count), static_cast<long long>(s.missing),
                    static_cast<long long>(s.unconfirmed), static_cast<long long>(s.stale));
      out += buf;
    }
    if (!funding.value().empty()) {
      std::snprintf(buf, sizeof buf, "%-20s %-20s %-20s %8s\n", "instrument", "first funding",
                    "last funding", "rates");
      out += buf;
    }
    for (const FundingInfo& f : funding.value()) {
      std::snprintf(buf, sizeof buf, "%-20s %-20s %-20s %8lld\n", escapeControls(f.inst).c_str(),
                    formatTime(f.first).c_str(), formatTime(f.last).c_str(),
                    static_cast<long long>(f.count));
      out += buf;
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (std::fflush(stdout) != 0) return 1;
  return conflicts.empty() ? 0 : 1;
}

void appendShortest(std::string& out, double x) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, ec == std::errc() ? end : buf);
}

struct ExportArgs {
  std::vector<std::string> archives;
  std::string inst, bar, from, to, format = "csv";
  bool funding = false;
};

// Writes out to standard output; false when it could not be written.
bool flushOut(std::string& out) {
  const bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
  out.clear();
  return written;
}

// Writes one instrument's funding rates from several archives in time order.
int runExportFunding(const ExportArgs& a, int64_t from, int64_t to,
                     const std::vector<Store*>& stores) {
  auto rows = mergedFunding(stores, a.inst, from, to);
  if (!rows.ok()) {
    err(rows.error());
    return kUsage;
  }
  const bool csv = a.format == "csv";
  std::string out = csv ? "inst_id,funding_time,rate\n" : "";
  const std::string inst = csv ? csvText(a.inst) : jsonString(a.inst);
  for (const FundingRow& r : rows.value()) {
    if (csv) {
      out += inst + "," + std::to_string(r.FundingTime) + ",";
      appendShortest(out, r.Rate);
      out += '\n';
    } else {
      out += "{\"inst_id\":" + inst + ",\"funding_time\":" + std::to_string(r.FundingTime) +
             ",\"rate\":";
      appendShortest(out, r.Rate);
      out += "}\n";
    }
    if (out.size() > (1 << 16) && !flushOut(out)) return 1;
  }
  if (!flushOut(out)) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int runExport(const ExportArgs& a) {
  if (a.funding && !a.bar.empty()) {
    err("--funding writes funding rates, not bars: leave out --bar");
    return kUsage;
  }
  if (!a.funding && a.bar.empty()) {
    err("give --bar B for a series' bars, or --funding for the funding rates");
    return kUsage;
  }
  if (!a.funding && !findInterval(a.bar)) {
    err("unknown interval \"" + a.bar + "\" (1m, 3m, 5m, 15m, 30m, 1h, 2h)");
    return kUsage;
  }
  int64_t from = INT64_MIN, to = INT64_MAX;
  for (auto [text, dst, name] :
       {std::make_tuple(&a.from, &from, "--from"), std::make_tuple(&a.to, &to, "--to")}) {
    if (text->empty()) continue;
    auto t = parseTime(*text);
    if (!t) {
      err(std::string(name) + ": \"" + *text + "\" is not a time (2026-01-01 or RFC 3339)");
      return kUsage;
    }
    *dst = *t;
  }
  auto stores = openForReading(a.archives);
  if (!stores.ok()) {
    err(stores.error());
    return kUsage;
  }
  if (a.funding) return runExportFunding(a, from, to, pointersTo(stores.value()));
  std::vector<std::string> conflicts;
  auto bars = mergedBars(pointersTo(stores.value()), a.inst, a.bar, from, to, conflicts);
  if (!bars.ok()) {
    err(bars.error());
    return kUsage;
  }
  reportConflicts(conflicts);
  const bool csv = a.format == "csv";
  std::string out;
  if (csv) out = "open_time,open,high,low,close,volume,confirmed\n";
  for (const Bar& b : bars.value()) {
    if (csv) {
      out += std::to_string(b.OpenTime);
      for (double x : {b.Open, b.High, b.Low, b.Close, b.Volume}) {
        out += ',';
        appendShortest(out, x);
      }
      out += b.Confirmed ? ",1\n" : ",0\n";
    } else {
      out += "{\"open_time\":" + std::to_string(b.OpenTime);
      const char* keys[] = {"open", "high", "low", "close", "volume"};
      const double vals[] = {b.Open, b.High, b.Low, b.Close, b.Volume};
      for (int i = 0; i < 5; ++i) {
        out += ",\"";
        out += keys[i];
        out += "\":";
        appendShortest(out, vals[i]);
      }
      out += b.Confirmed ? ",\"confirmed\":1}\n" : ",\"confirmed\":0}\n";
    }
    if (out.size() > (1 << 16)) {
      if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
      out.clear();
    }
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
  if (std::fflush(stdout) != 0) return 1;
  return conflicts.empty() ? 0 : 1;
}

struct SweepArgs {
  std::vector<std::string> archives;
  std::string at, from, to, every, out = "sweep.jsonl", tradesOut;
  unsigned threads = 0;
  int64_t shard = 0, shards = 1, maxSymbols = 0;
  CostRates costs;
  bool gross = false, noFunding = false;
};

// The replay times, or a usage error.
Result<std::vector<replay::ReplayTime>> replayTimes(const SweepArgs& a, int64_t nowMs) {
  std::vector<replay::ReplayTime> out;
  const bool range = !a.from.empty() || !a.to.empty() || !a.every.empty();
  if (a.at.empty() == !range)
    return Status::Error("give either --at TIME or --from T0 --to T1 --every DURATION");
  if (!a.at.empty()) {
    if (a.at == "latest") return std::vector<replay::ReplayTime>{{nowMs, true}};
    auto t = parseTime(a.at);
    if (!t)
      return Status::Error("--at: \"" + a.at + "\" is not a time (2026-01-01, RFC 3339, latest)");
    return std::vector<replay::ReplayTime>{{*t, false}};
  }
  if (a.from.empty() || a.to.empty() || a.every.empty())
    return Status::Error("--from, --to and --every go together");
  auto t0 = parseTime(a.from), t1 = parseTime(a.to);
  auto step = parseDuration(a.every);
  if (!t0)
    return Status::Error("--from: \"" + a.from + "\" is not a time (2026-01-01 or RFC 3339)");
  if (!t1) return Status::Error("--to: \"" + a.to + "\" is not a time (2026-01-01 or RFC 3339)");
  if (!step || *step <= 0)
    return Status::Error("--every: \"" + a.every + "\" is not a duration (30m, 6h, 1d)");
  if (*t0 > *t1) return Status::Error("--from is after --to: the range is empty");
  constexpr size_t kMostTimes = 1000000;
  for (int64_t t = *t0; t <= *t1; t += *step) {
    out.push_back({t, false});
    if (out.size() > kMostTimes) return Status::Error("more than a million replay times");
    if (t > INT64_MAX - *step) break;
  }
  return out;
}

// A rate in basis points: a finite number from -10000 to 10000 (all of the notional).
const CLI::Validator basisPoints(
    [](std::string& text) -> std::string {
      double x = 0;
      const char* end = text.data() + text.size();
      const auto [p, ec] = std::from_chars(text.data(), end, x);
      if (ec != std::errc() || p != end || !std::isfinite(x) || x < -10000 || x > 10000)
        return "a rate in basis points from -10000 to 10000, not \"" + text + "\"";
      return {};
    },
    "BP");

int runSweepCommand(const SweepArgs& a) {
  RealClock clock;
  auto times = replayTimes(a, clock.wallMs());
  if (!times.ok()) {
    err(times.error());
    return kUsage;
  }
  if (a.shards > 1 && (a.shard < 0 || a.shard >= a.shards)) {
    err("--shard must be from 0 to " + std::to_string(a.shards - 1));
    return kUsage;
  }
  for (const std::string& path : a.archives) {
    auto s = Store::open(path, Store::Mode::ReadOnly);
    if (!s.ok()) {
      err(s.error());
      return kUsage;
    }
  }
  replay::ReplayOptions o;
  o.archives = a.archives;
  o.times = times.value();
  o.shard = a.shard;
  o.shards = a.shards;
  o.maxSymbols = a.maxSymbols;
  o.threads = a.threads > 0 ? a.threads : std::max(1u, std::thread::hardware_concurrency());
  o.outName = a.out;
  if (!a.gross) o.costs = a.costs;
  o.funding = !a.noFunding;
  // Nothing to replay is said before any output file is made or truncated.
  auto nothing = replay::nothingToReplay(o);
  if (!nothing.ok()) {
    err(nothing.error());
    return kUsage;
  }
  if (nothing.value()) {
    err(*nothing.value());
    return 1;
  }
  auto sweepFile = createOutputFile(a.out);
  if (!sweepFile.ok()) {
    err(sweepFile.error());
    return kUsage;
  }
  JsonlStream sweep(std::move(sweepFile).value(), a.out);
  std::unique_ptr<JsonlStream> trades;
  if (!a.tradesOut.empty()) {
    auto tradeFile = createOutputFile(a.tradesOut);
    if (!tradeFile.ok()) {
      sweep.close();
      err(tradeFile.error());
      return kUsage;
    }
    trades = std::make_unique<JsonlStream>(std::move(tradeFile).value(), a.tradesOut);
  }
  replay::ReplayResult r = replay::runReplay(o, sweep, trades.get());
  if (r.error || r.nothing) {
    if (trades) trades->close();
    sweep.close();
    err(r.error ? *r.error : *r.nothing);
    return r.error ? kUsage : 1;
  }
  reportConflicts(r.conflicts);
  if (r.conflictCount > static_cast<int64_t>(r.conflicts.size()))
    std::fprintf(
        stderr, "conflict: %lld more\n",
        static_cast<long long>(r.conflictCount - static_cast<int64_t>(r.conflicts.size())));
  r.total.RealizedROI = round2(r.total.RealizedROI);
  if (r.total.Costs) {
    r.total.Costs->NetROI = round2(r.total.Costs->NetROI);
    r.total.Costs->Fees = round2(r.total.Costs->Fees);
    r.total.Costs->Slippage = round2(r.total.Costs->Slippage);
  }
  if (r.total.Funding) r.total.Funding->FundingROI = round2(r.total.Funding->FundingROI);
  std::string summaryLoss;
  if (std::optional<std::string> text = encodeSummary(r.total)) {
    std::printf("%s\n", text->c_str());
    if (std::fflush(stdout) != 0) summaryLoss = "standard output: summary not written";
  } else {
    std::printf("\n");
    summaryLoss = "standard output: summary not written: non-finite number";
  }
  if (trades) trades->close();
  sweep.close();
  int status = r.conflictCount > 0 ? 1 : 0;
  if (r.allStale) {
    err(*r.allStale);
    status = 1;
  }
  for (const std::string& loss :
       {sweep.lossReport(), trades ? trades->lossReport() : std::string(), summaryLoss}) {
    if (loss.empty()) continue;
    std::fprintf(stderr, "%s\n", escapeControls(loss).c_str());
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A write past the file-size limit is an error to report, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  CLI::App app{"Keeps a candle archive of the exchange's USDT perpetual swaps in SQLite."};
  app.require_subcommand(1);

  FetchArgs f;
  CLI::App* fetch = app.add_subcommand(
      "fetch",
      "Fetch the recent window of each instrument and interval, and history back to --since");
  fetch->add_option("ARCHIVE", f.archive, "archive file (created when missing)")->required();
  fetch->add_option("--inst", f.inst,
                    "instruments, comma-separated (default: the exchange's list)");
  fetch->add_option("--bars", f.bars,
                    "intervals, comma-separated: 1m,3m,5m,15m,30m,1h,2h (default all)");
  fetch->add_option("--since", f.since,
                    "reach back to this time: 2026-01-01, RFC 3339, or a duration such as 90d");
  fetch->add_option("--shards", f.shards, "total shards of the instrument list (default 1)");
  fetch->add_option("--shard", f.shard, "this worker's shard index (default 0)");
  fetch->add_option("--max-symbols", f.maxSymbols, "most instruments (0: all of the shard)");
  fetch
      ->add_option("--rate-share", f.rateShare,
                   "share of the exchange's request limits to use (default 0.9)")
      ->check(CLI::Range(0.01, 1.0));
  fetch->add_flag("--quiet", f.quiet, "no progress line");
  fetch->add_flag("--no-funding", f.noFunding, "fetch no funding rates (candles only)");

  std::vector<std::string> infoPaths;
  bool infoJson = false;
  CLI::App* info = app.add_subcommand(
      "info",
      "Show each stored series (range, bars, gaps, unconfirmed bars and those of them left "
      "stale) and each instrument's funding rates");
  info->add_option("ARCHIVE", infoPaths, "one or more archives, read together")->required();
  info->add_flag("--json", infoJson, "as JSON");

  ExportArgs e;
  CLI::App* exp = app.add_subcommand(
      "export",
      "Write one series' bars, or one instrument's funding rates, in time order to standard "
      "output");
  exp->add_option("ARCHIVE", e.archives, "one or more archives, read together")->required();
  exp->add_option("--inst", e.inst, "instrument id")->required();
  exp->add_option("--bar", e.bar, "interval label");
  exp->add_flag("--funding", e.funding, "the instrument's funding rates instead of bars");
  exp->add_option("--from", e.from, "first open or funding time (2026-01-01 or RFC 3339)");
  exp->add_option("--to", e.to, "last open or funding time");
  exp->add_option("--format", e.format, "csv or jsonl (default csv)")
      ->check(CLI::IsMember({"csv", "jsonl"}));

  SweepArgs w;
  CLI::App* sw = app.add_subcommand(
      "sweep", "Replay the sweep over the stored candles at one time or at every step of a range");
  sw->add_option("ARCHIVE", w.archives, "one or more archives, read together")->required();
  sw->add_option("--at", w.at,
                 "one replay time (2026-01-01, RFC 3339), or latest: the newest bars as stored");
  sw->add_option("--from", w.from, "first replay time");
  sw->add_option("--to", w.to, "last replay time (included when a step lands on it)");
  sw->add_option("--every", w.every, "step between replay times: 30m, 6h, 1d");
  sw->add_option("--out", w.out, "sweep file (default sweep.jsonl)");
  sw->add_option("--trades-out", w.tradesOut, "trade file (default: none)");
  sw->add_option("--threads", w.threads, "worker threads (default: the machine's cores)");
  sw->add_option("--shards", w.shards, "total shards of the instruments (default 1)");
  sw->add_option("--shard", w.shard, "this worker's shard index (default 0)");
  sw->add_option("--max-symbols", w.maxSymbols, "most instruments per time (0: all of the shard)");
  sw->add_option("--taker-fee", w.costs.TakerFeeBp,
                 "fee of market and stop orders, basis points of notional (default 5)")
      ->check(basisPoints);
  sw->add_option("--maker-fee", w.costs.MakerFeeBp,
                 "fee of the take-profit limit orders, basis points; below 0 for a rebate "
                 "(default 2)")
      ->check(basisPoints);
  sw->add_option("--slippage", w.costs.SlippageBp,
                 "slippage of market and stop orders, basis points of notional (default 2)")
      ->check(basisPoints);
  sw->add_flag("--gross", w.gross,
               "charge no costs: the rows are the live sweep's, without the net figures");
  sw->add_flag("--no-funding", w.noFunding,
               "charge no funding: the net figures leave it out, and no funding keys");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? 0 : kUsage;
  }
  if (*fetch) {
    if (f.shards > 1 && (f.shard < 0 || f.shard >= f.shards)) {
      err("--shard must be from 0 to " + std::to_string(f.shards - 1));
      return kUsage;
    }
    return runFetchCommand(f);
  }
  if (*info) return runInfo(infoPaths, infoJson);
  if (*sw) return runSweepCommand(w);
  return runExport(e);
}
