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

namespace {

uint32_t intern(std::unordered_map<std::string, uint32_t>& index, const std::string& key,
                size_t size) {
  return index.try_emplace(key, static_cast<uint32_t>(size)).first->second;
}

uint64_t rowHash(const ResultRow& r) {
  uint64_t h = (uint64_t{r.Run} << 32 | r.Inst) * 0x9E3779B97F4A7C15ull;
  h ^= (h >> 29) + uint64_t{r.Combo} * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

bool sameKey(const ResultRow& a, const ResultRow& b) {
  return a.Run == b.Run && a.Inst == b.Inst && a.Combo == b.Combo;
}

void addSweepLine(Dataset& d, std::string_view name, uint32_t number, std::string_view line) {
  auto row = parseRow(line);
  if (!row.ok()) {
    d.Problems.push_back(std::string(name) + ":" + std::to_string(number) + ": " + row.error());
    return;
  }
  Row& r = row.value();
  if (!r.Error.empty()) {
    std::string key = "R\x1f" + r.RunAt + "\x1f" + r.Host + "\x1f" + r.InstID + "\x1f" +
                      r.Interval + "\x1f" + r.Strategy + "\x1f" + thresholdKey(r.Threshold);
    if (firstSighting(d, std::move(key), name, number)) d.Failures.push_back(std::move(r));
    return;
  }
  ResultRow x;
  x.Inst = intern(d.InstIndex, r.InstID, d.InstIDs.size());
  if (x.Inst == d.InstIDs.size()) d.InstIDs.push_back(r.InstID);
  x.Run = intern(d.RunIndex, r.RunAt + "\x1f" + r.Host, d.RunKeys.size());
  if (x.Run == d.RunKeys.size()) d.RunKeys.push_back({r.RunAt, r.Host});
  x.Combo =
      intern(d.ComboIndex, r.Interval + "\x1f" + r.Strategy + "\x1f" + thresholdKey(r.Threshold),
             d.ComboKeys.size());
  if (x.Combo == d.ComboKeys.size()) d.ComboKeys.push_back({r.Interval, r.Strategy, r.Threshold});
  x.Source = static_cast<uint32_t>(d.Names.size() - 1);
  x.Line = number;
  x.Trades = r.Metrics.Trades;
  x.Wins = r.Metrics.Wins;
  x.WinRate = r.Metrics.WinRate;
  x.RealizedROI = r.Metrics.RealizedROI;
  x.MaxDrawdown = r.Metrics.MaxDrawdown;
  d.Results.push_back(x);
  const uint32_t index = static_cast<uint32_t>(d.Results.size() - 1);
  const uint32_t found = d.Index.findOrAdd(d.Results, index);
  if (found == index) return;
  const ResultRow& first = d.Results[found];
  d.Problems.push_back(std::string(name) + ":" + std::to_string(number) + ": duplicate of " +
                       d.Names[first.Source] + ":" + std::to_string(first.Line));
  d.Results.pop_back();
}

void addTradeLine(Dataset& d, std::string_view name, uint32_t number, std::string_view line) {
  auto trade = parseTrade(line);
  if (!trade.ok()) {
    d.Problems.push_back(std::string(name) + ":" + std::to_string(number) + ": " + trade.error());
    return;
  }
  Trade& t = trade.value();
  std::string key = "T\x1f" + t.RunAt + "\x1f" + t.Host + "\x1f" + t.InstID + "\x1f" + t.Interval +
                    "\x1f" + t.Strategy + "\x1f" + thresholdKey(t.Threshold) + "\x1f" +
                    std::to_string(t.EntryIndex);
  if (!firstSighting(d, std::move(key), name, number)) return;
  d.Trades.push_back(std::move(t));
}

// Longest line a file may hold; a record is a few hundred bytes.
constexpr size_t kMaxLine = size_t{16} << 20;

// Feeds the file's lines to `add`, one block of the file in memory at a time.
template <class Add>
Status addFile(Dataset& d, const std::string& path, Add add) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Status::Error("open " + path + ": " + std::strerror(errno));
  d.Names.emplace_back(path);
  constexpr size_t kBlock = 1 << 20;
  std::string buf, carry;
  buf.resize(kBlock);
  uint32_t number = 0;
  bool tooLong = false;  // the line being carried passed kMaxLine and is skipped
  auto line = [&](std::string_view l) {
    if (tooLong) {
      d.Problems.push_back(path + ":" + std::to_string(++number) + ": line longer than " +
                           std::to_string(kMaxLine >> 20) + " MiB");
      tooLong = false;
      return;
    }
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    add(d, path, ++number, l);
  };
  auto extend = [&](std::string_view part) {
    if (tooLong || carry.size() + part.size() > kMaxLine) {
      tooLong = true;
      carry.clear();
      return;
    }
    carry.append(part);
  };
  size_t n;
  while ((n = std::fread(buf.data(), 1, kBlock, f)) > 0) {
    std::string_view block(buf.data(), n);
    size_t start = 0;
    for (size_t end; (end = block.find('\n', start)) != std::string_view::npos; start = end + 1) {
      if (carry.empty() && !tooLong) {
        line(block.substr(start, end - start));
      } else {
        extend(block.substr(start, end - start));
        line(carry);
        carry.clear();
      }
    }
    extend(block.substr(start));
  }
  if (!carry.empty() || tooLong) line(carry);
  bool failed = std::ferror(f);
  int err = errno;
  std::fclose(f);
  if (failed) return Status::Error("read " + path + ": " + std::strerror(err));
  return Status();
}

}  // namespace

uint32_t RowIndex::findOrAdd(const std::deque<ResultRow>& rows, uint32_t index) {
  if ((used_ + 1) * 10 > slots_.size() * 7) {
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(1024, old.size() * 2), 0);
    used_ = 0;
    for (uint32_t s : old)
      if (s != 0) findOrAdd(rows, s - 1);
  }
  const size_t mask = slots_.size() - 1;
  const ResultRow& row = rows[index];
  for (size_t i = rowHash(row) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) {
      slots_[i] = index + 1;
      ++used_;
      return index;
    }
    if (sameKey(rows[slots_[i] - 1], row)) return slots_[i] - 1;
  }
}

void addSweepText(Dataset& d, std::string_view name, std::string_view text) {
  d.Names.emplace_back(name);
  forEachLine(text,
              [&](uint32_t number, std::string_view line) { addSweepLine(d, name, number, line); });
}

void addTradeText(Dataset& d, std::string_view name, std::string_view text) {
  d.Names.emplace_back(name);
  forEachLine(text,
              [&](uint32_t number, std::string_view line) { addTradeLine(d, name, number, line); });
}

Status addSweepFile(Dataset& d, const std::string& path) { return addFile(d, path, addSweepLine); }

Status addTradeFile(Dataset& d, const std::string& path) { return addFile(d, path, addTradeLine); }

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
