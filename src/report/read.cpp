// Reading sweep and trade files: each line decoded by its record's key table and checked
// for sense, bad lines and repeated records described with their file and line and left out.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "records/records.h"
#include "report/report.h"

namespace perpsweep::report {
namespace {

std::string thresholdKey(double t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", t);
  return buf;
}

// Keeps a record whose key was not seen before; otherwise reports the repeat.
bool firstSighting(Dataset& d, std::string key, std::string_view name, uint32_t line) {
  auto [it, fresh] =
      d.Seen.try_emplace(std::move(key), static_cast<uint32_t>(d.Names.size() - 1), line);
  if (fresh) return true;
  d.Problems.push_back(std::string(name) + ":" + std::to_string(line) + ": duplicate of " +
                       d.Names[it->second.first] + ":" + std::to_string(it->second.second));
  return false;
}

// Calls f(lineNumber, line) for each line of text; a final line feed ends the last line.
template <class F>
void forEachLine(std::string_view text, F f) {
  uint32_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(++number, line);
    start = end + 1;
  }
}

}  // namespace

Result<Row> parseRow(std::string_view line) {
  Result<Row> decoded = decodeRow(line);
  if (!decoded.ok()) return decoded;
  Row& r = decoded.value();
  if (r.InstID.empty()) return Status::Error("empty \"inst_id\"");
  if (r.Interval.empty()) return Status::Error("empty \"interval\"");
  if (r.Error.empty() && r.Strategy.empty()) return Status::Error("result row without a strategy");
  if (!r.Error.empty() && !r.Strategy.empty())
    return Status::Error("row has both a strategy and an error");
  const Metrics& k = r.Metrics;
  if (k.Trades < 0 || k.Wins < 0 || k.Losses < 0 || k.Trades - k.Losses != k.Wins)
    return Status::Error("metrics do not add up: trades " + std::to_string(k.Trades) + ", wins " +
                         std::to_string(k.Wins) + ", losses " + std::to_string(k.Losses));
  return decoded;
}

Result<Trade> parseTrade(std::string_view line) {
  Result<Trade> decoded = decodeTrade(line);
  if (!decoded.ok()) return decoded;
  const Trade& t = decoded.value();
  if (t.InstID.empty()) return Status::Error("empty \"inst_id\"");
  if (t.Interval.empty()) return Status::Error("empty \"interval\"");
  if (t.Strategy.empty()) return Status::Error("empty \"strategy\"");
  return decoded;
}

void addSweepText(Dataset& d, std::string_view name, std::string_view text) {
  d.Names.emplace_back(name);
  forEachLine(text, [&](uint32_t number, std::string_view line) {
    auto row = parseRow(line);
    if (!row.ok()) {
      d.Problems.push_back(std::string(name) + ":" + std::to_string(number) + ": " + row.error());
      return;
    }
    Row& r = row.value();
    std::string key = "R\x1f" + r.RunAt + "\x1f" + r.Host + "\x1f" + r.InstID + "\x1f" +
                      r.Interval + "\x1f" + r.Strategy + "\x1f" + thresholdKey(r.Threshold);
    if (!firstSighting(d, std::move(key), name, number)) return;
    (r.Error.empty() ? d.Results : d.Failures).push_back(std::move(r));
  });
}

void addTradeText(Dataset& d, std::string_view name, std::string_view text) {
  d.Names.emplace_back(name);
  forEachLine(text, [&](uint32_t number, std::string_view line) {
    auto trade = parseTrade(line);
    if (!trade.ok()) {
      d.Problems.push_back(std::string(name) + ":" + std::to_string(number) + ": " + trade.error());
      return;
    }
    Trade& t = trade.value();
    std::string key = "T\x1f" + t.RunAt + "\x1f" + t.Host + "\x1f" + t.InstID + "\x1f" +
                      t.Interval + "\x1f" + t.Strategy + "\x1f" + thresholdKey(t.Threshold) +
                      "\x1f" + std::to_string(t.EntryIndex);
    if (!firstSighting(d, std::move(key), name, number)) return;
    d.Trades.push_back(std::move(t));
  });
}

Result<std::string> readWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Status::Error("open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f);
  int err = errno;
  std::fclose(f);
  if (failed) return Status::Error("read " + path + ": " + std::strerror(err));
  return data;
}

}  // namespace perpsweep::report
