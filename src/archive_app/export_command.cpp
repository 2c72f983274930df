// export ARCHIVE...: one series' bars, or with --funding one instrument's funding rates, in
// time order as CSV or JSON lines, numbers in their shortest round-trip form.
#include <charconv>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "archive/store.h"
#include "archive_app/commands.h"
#include "records/json_writer.h"

namespace perpsweep::archive_app {
namespace {

using namespace perpsweep::archive;

// Output is written in pieces of about this many bytes.
constexpr size_t kFlushBytes = 1 << 16;

// Appends the shortest text that reads back to x, as std::to_chars writes it (so that
// pandas.read_csv gets the stored double), not JSON's plain-or-exponent form.
void appendShortest(std::string& out, double x) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, ec == std::errc() ? end : buf);
}

// Writes out to the output stream and empties it; false when it could not be written.
bool flushOut(std::string& out, const CommandIO& io) {
  const bool written = std::fwrite(out.data(), 1, out.size(), io.out) == out.size();
  out.clear();
  return written;
}

// Writes one instrument's funding rates from several archives in time order.
int exportFunding(const ExportArgs& a, int64_t from, int64_t to, const std::vector<Store*>& stores,
                  const CommandIO& io) {
  auto rows = mergedFunding(stores, a.inst, from, to);
  if (!rows.ok()) return exitWith(io, kUsage, rows.error());
  const bool csv = a.format == "csv";
  std::string out = csv ? "inst_id,funding_time,rate\n" : "";
  std::string inst;
  if (csv)
    inst = csvText(a.inst);
  else
    appendJsonString(inst, a.inst);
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
    if (out.size() > kFlushBytes && !flushOut(out, io)) return 1;
  }
  if (!flushOut(out, io)) return 1;
  return std::fflush(io.out) == 0 ? 0 : 1;
}

// Writes one series' bars from several archives in time order.
int exportBars(const ExportArgs& a, int64_t from, int64_t to, const std::vector<Store*>& stores,
               const CommandIO& io) {
  std::vector<std::string> conflicts;
  auto bars = mergedBars(stores, a.inst, a.bar, from, to, conflicts);
  if (!bars.ok()) return exitWith(io, kUsage, bars.error());
  reportConflicts(io, conflicts);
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
    if (out.size() > kFlushBytes && !flushOut(out, io)) return 1;
  }
  if (!flushOut(out, io)) return 1;
  if (std::fflush(io.out) != 0) return 1;
  return conflicts.empty() ? 0 : 1;
}

}  // namespace

void addExportOptions(CLI::App& sub, ExportArgs& a) {
  sub.add_option("ARCHIVE", a.archives, "one or more archives, read together")->required();
  sub.add_option("--inst", a.inst, "instrument id")->required();
  sub.add_option("--bar", a.bar, "interval label");
  sub.add_flag("--funding", a.funding, "the instrument's funding rates instead of bars");
  sub.add_option("--from", a.from, "first open or funding time (2026-01-01 or RFC 3339)");
  sub.add_option("--to", a.to, "last open or funding time");
  sub.add_option("--format", a.format, "csv or jsonl (default csv)")
      ->check(CLI::IsMember({"csv", "jsonl"}));
}

int runExportCommand(const ExportArgs& a, const CommandIO& io) {
  if (a.funding && !a.bar.empty())
    return exitWith(io, kUsage, "--funding writes funding rates, not bars: leave out --bar");
  if (!a.funding && a.bar.empty())
    return exitWith(io, kUsage,
                    "give --bar B for a series' bars, or --funding for the funding rates");
  if (!a.funding) {
    if (auto iv = intervalOf(a.bar); !iv.ok()) return exitWith(io, kUsage, iv.error());
  }
  int64_t from = INT64_MIN, to = INT64_MAX;
  for (auto [text, dst, name] :
       {std::make_tuple(&a.from, &from, "--from"), std::make_tuple(&a.to, &to, "--to")}) {
    if (text->empty()) continue;
    auto t = timeOption(name, *text);
    if (!t.ok()) return exitWith(io, kUsage, t.error());
    *dst = t.value();
  }
  auto stores = openForReading(a.archives);
  if (!stores.ok()) return exitWith(io, kUsage, stores.error());
  return a.funding ? exportFunding(a, from, to, pointersTo(stores.value()), io)
                   : exportBars(a, from, to, pointersTo(stores.value()), io);
}

}  // namespace perpsweep::archive_app
