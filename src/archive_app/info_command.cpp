// info ARCHIVE...: each stored series (range, bars, gaps, unconfirmed and stale bars), then
// each instrument's funding rates, from one or more archives read together.
#include <string>
#include <vector>

#include "archive/store.h"
#include "archive_app/commands.h"
#include "records/json_writer.h"

namespace perpsweep::archive_app {
namespace {

using namespace perpsweep::archive;

// One object a series, then one an instrument with funding: those have "funding_rates"
// where the series have "bar".
std::string infoJson(const std::vector<SeriesInfo>& series,
                     const std::vector<FundingInfo>& funding) {
  // The objects are collected before they are joined, so series and funding rows share one
  // separator rule whichever of the two lists is empty.
  std::vector<std::string> objects;
  for (const SeriesInfo& s : series)
    objects.push_back(JsonObject()
                          .str("inst_id", s.inst)
                          .str("bar", s.bar)
                          .str("first", formatTime(s.first))
                          .str("last", formatTime(s.last))
                          .integer("bars", s.count)
                          .integer("missing", s.missing)
                          .integer("unconfirmed", s.unconfirmed)
                          .integer("stale", s.stale)
                          .finish());
  for (const FundingInfo& f : funding)
    objects.push_back(JsonObject()
                          .str("inst_id", f.inst)
                          .str("first", formatTime(f.first))
                          .str("last", formatTime(f.last))
                          .integer("funding_rates", f.count)
                          .finish());
  std::string out = "[";
  // The separator goes before each object: a newline for the first, a comma and newline for the
  // rest. Two objects give "[", two lines with a comma after the first, then "]"; none gives "[]"
  // on one line.
  for (size_t i = 0; i < objects.size(); ++i) out += (i ? ",\n" : "\n") + objects[i];
  out += objects.empty() ? "]\n" : "\n]\n";
  return out;
}

// The series under a header, then, under a header of its own, the instruments with funding.
std::string infoTable(const std::vector<SeriesInfo>& series,
                      const std::vector<FundingInfo>& funding) {
  // One buffer serves the headers and every row, and each use is copied into out before the next.
  // The time columns are 20 wide because "2026-01-01T00:00:00Z" is exactly 20 characters.
  char buf[256];
  std::snprintf(buf, sizeof buf, "%-20s %-4s %-20s %-20s %8s %8s %6s %5s\n", "instrument", "bar",
                "first", "last", "bars", "missing", "unconf", "stale");
  std::string out = buf;
  for (const SeriesInfo& s : series) {
    // The widths must stay in step with the header above. They are minimums, so a longer name
    // pushes its row to the right and is not cut by its column. Names are escaped here because a
    // control byte would act on the terminal; the JSON form goes through JsonObject instead.
    std::snprintf(buf, sizeof buf, "%-20s %-4s %-20s %-20s %8lld %8lld %6lld %5lld\n",
                  escapeControls(s.inst).c_str(), escapeControls(s.bar).c_str(),
                  formatTime(s.first).c_str(), formatTime(s.last).c_str(),
                  static_cast<long long>(s.count), static_cast<long long>(s.missing),
                  static_cast<long long>(s.unconfirmed), static_cast<long long>(s.stale));
    out += buf;
  }
  // The second header appears only when there are funding rows, so an archive without funding
  // shows the series table alone. Its columns differ from the first table's: there is no bar
  // column, and one count stands in place of four.
  if (!funding.empty()) {
    std::snprintf(buf, sizeof buf, "%-20s %-20s %-20s %8s\n", "instrument", "first funding",
                  "last funding", "rates");
    out += buf;
  }
  for (const FundingInfo& f : funding) {
    std::snprintf(buf, sizeof buf, "%-20s %-20s %-20s %8lld\n", escapeControls(f.inst).c_str(),
                  formatTime(f.first).c_str(), formatTime(f.last).c_str(),
                  static_cast<long long>(f.count));
    out += buf;
  }
  return out;
}

}  // namespace

void addInfoOptions(CLI::App& sub, InfoArgs& a) {
  sub.add_option("ARCHIVE", a.archives, "one or more archives, read together")->required();
  sub.add_flag("--json", a.json, "as JSON");
}

// Both merged results are read before anything is printed, so a failure in either returns kUsage
// with nothing on the output stream.
int runInfoCommand(const InfoArgs& a, const CommandIO& io) {
  auto stores = openForReading(a.archives);
  if (!stores.ok()) return exitWith(io, kUsage, stores.error());
  std::vector<std::string> conflicts;
  // pointersTo gives plain pointers to the stores that the stores variable owns, so that variable
  // has to outlive both merges. Disagreements between archives do not fail the merge; they are
  // gathered in conflicts.
  auto info = mergedInfo(pointersTo(stores.value()), conflicts);
  if (!info.ok()) return exitWith(io, kUsage, info.error());
  auto funding = mergedFundingInfo(pointersTo(stores.value()));
  if (!funding.ok()) return exitWith(io, kUsage, funding.error());
  // Conflicts go to the error stream, which keeps the JSON or table on the output stream whole for
  // a program that reads it.
  reportConflicts(io, conflicts);
  const std::string out =
      a.json ? infoJson(info.value(), funding.value()) : infoTable(info.value(), funding.value());
  std::fwrite(out.data(), 1, out.size(), io.out);
  if (std::fflush(io.out) != 0) return 1;
  // The full output has been written by now; status 1 tells a script that the archives disagree on
  // at least one bar.
  return conflicts.empty() ? 0 : 1;
}

}  // namespace perpsweep::archive_app
