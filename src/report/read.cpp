// Reading sweep and trade files: each line decoded by its record's key table and checked
// for sense, bad lines and repeated records described with their file and line and left out.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/grid.h"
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
  if (k.Net && (k.Net->NetWins < 0 || k.Net->NetWins > k.Trades))
    return Status::Error("metrics do not add up: trades " + std::to_string(k.Trades) +
                         ", net_wins " + std::to_string(k.Net->NetWins));
  if (k.Funding &&
      (k.Funding->FundingUnknownTrades < 0 || k.Funding->FundingUnknownTrades > k.Trades))
    return Status::Error("metrics do not add up: trades " + std::to_string(k.Trades) +
                         ", funding_unknown_trades " +
                         std::to_string(k.Funding->FundingUnknownTrades));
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

template <class Key>
uint32_t intern(std::unordered_map<Key, uint32_t>& index, const std::type_identity_t<Key>& key,
                size_t size) {
  return index.try_emplace(key, static_cast<uint32_t>(size)).first->second;
}

// Adds x to a count, which stops at the int64 range rather than wrap.
void addSaturated(int64_t& sum, int64_t x) {
  if (__builtin_add_overflow(sum, x, &sum)) sum = x < 0 ? INT64_MIN : INT64_MAX;
}

// Adds one value to an optional sum; a sum that passes the int64 range stays empty.
void addCount(std::optional<int64_t>& sum, int64_t x) {
  int64_t r;
  if (sum && !__builtin_add_overflow(*sum, x, &r))
    sum = r;
  else
    sum.reset();
}

uint32_t internRun(Dataset& d, const Row& r) {
  const uint32_t run = intern(d.RunIndex, r.RunAt + "\x1f" + r.Host, d.RunKeys.size());
  if (run == d.RunKeys.size()) d.RunKeys.push_back({r.RunAt, r.Host, parseRfc3339Millis(r.RunAt)});
  return run;
}

uint32_t internInst(Dataset& d, const std::string& id) {
  const uint32_t inst = intern(d.InstIndex, id, d.InstIDs.size());
  if (inst == d.InstIDs.size()) {
    d.InstIDs.push_back(id);
    d.InstRows.push_back(0);
  }
  return inst;
}

// The (run, instrument) pair: the rows of one instrument in one run.
uint32_t internPair(Dataset& d, uint32_t run, uint32_t inst) {
  return intern(d.PairIndex, uint64_t{run} << 32 | inst, d.PairIndex.size());
}

// Notes the candle fetch of (run, instrument, interval) that a row comes from.
void noteFetch(Dataset& d, uint32_t pair, const std::string& interval) {
  const uint32_t iv = intern(d.IntervalIndex, interval, d.IntervalIndex.size());
  if (iv >= 64) {
    d.MoreIntervals.insert(uint64_t{pair} << 32 | iv);
    return;
  }
  if (pair >= d.PairIntervals.size()) d.PairIntervals.resize(pair + 1, 0);
  d.PairIntervals[pair] |= uint64_t{1} << iv;
}

// The market window of a row of the combination in the run; empty when the interval has
// no window span or the run's time cannot be read.
std::optional<uint32_t> windowOf(Dataset& d, const ComboKey& combo, const RunKey& run) {
  if (combo.SpanMs <= 0 || !run.Time) return std::nullopt;
  int64_t block = *run.Time / combo.SpanMs;
  if (*run.Time % combo.SpanMs < 0) --block;  // floor, for times before the epoch
  const auto key = std::make_pair(static_cast<uint32_t>(intervalRank(combo.Interval)), block);
  auto [it, fresh] = d.WindowIndex.try_emplace(key, static_cast<uint32_t>(d.Windows.size()));
  if (fresh) d.Windows.push_back({key.first, key.second, *run.Time, *run.Time});
  MarketWindow& w = d.Windows[it->second];
  w.First = std::min(w.First, *run.Time);
  w.Last = std::max(w.Last, *run.Time);
  return it->second;
}

// The figures of a row that one set of sums adds up: gross, or net of costs.
struct Figures {
  double roi = 0;
  int64_t trades = 0, wins = 0;
  double drawdown = 0;
};

// Adds a row's figures into one set of sums; member, window and run as the dataset numbers
// them.
void addFigures(Tallies& t, const Figures& f, uint32_t combo, uint32_t inst, uint32_t member,
                std::optional<uint32_t> window, uint32_t run) {
  const std::optional<int64_t> h = hundredths(f.roi);
  if (combo >= t.Combos.size()) t.Combos.resize(combo + 1);
  ComboTally& c = t.Combos[combo];
  ++c.Rows;
  addCount(c.Trades, f.trades);
  addCount(c.Wins, f.wins);
  c.TradesSum += static_cast<double>(f.trades);
  c.WinsSum += static_cast<double>(f.wins);
  c.Roi.add(h);
  if (f.roi > 0) ++c.Profitable;
  c.WorstDrawdown = std::max(c.WorstDrawdown, f.drawdown);
  ++c.Values[std::bit_cast<uint64_t>(f.roi + 0.0)];

  if (member >= t.Members.size()) t.Members.resize(member + 1);
  MemberTally& mt = t.Members[member];
  mt.Combo = combo;
  mt.Inst = inst;
  addCount(mt.Trades, f.trades);
  addCount(mt.Wins, f.wins);
  mt.RoiTotal += f.roi;
  mt.Roi.add(h);
  mt.WorstDrawdown = std::max(mt.WorstDrawdown, f.drawdown);

  if (window) t.WindowCells[uint64_t{member} << 32 | *window].add(h);
  t.RunCells[uint64_t{combo} << 32 | run].add(h);
}

// Adds a result row into the dataset's sums: its gross figures, and those net of costs
// when it has them.
void tally(Dataset& d, const Row& r, uint32_t run, uint32_t inst, uint32_t pair, uint32_t combo,
           std::string_view name, uint32_t line) {
  const Metrics& m = r.Metrics;
  ++d.ResultRows;
  if (pair >= d.PairRows.size()) d.PairRows.resize(pair + 1, 0);
  ++d.PairRows[pair];
  ++d.InstRows[inst];
  ++d.RunKeys[run].Rows;
  const uint32_t member = intern(d.MemberIndex, uint64_t{combo} << 32 | inst, d.Members.size());
  const std::optional<uint32_t> window = windowOf(d, d.ComboKeys[combo], d.RunKeys[run]);
  addFigures(d, {m.RealizedROI, m.Trades, m.Wins, m.MaxDrawdown}, combo, inst, member, window, run);
  const std::string where = std::string(name) + ":" + std::to_string(line);
  int64_t& rows = m.Net ? d.RowsWithCosts : d.RowsWithoutCosts;
  if (rows++ == 0) (m.Net ? d.FirstWithCosts : d.FirstWithoutCosts) = where;
  if (m.Net) {
    int64_t& funded = m.Funding ? d.RowsWithFunding : d.RowsWithoutFunding;
    if (funded++ == 0) (m.Funding ? d.FirstWithFunding : d.FirstWithoutFunding) = where;
  }
  if (m.Funding) {
    addSaturated(d.FundingTrades, m.Trades);
    addSaturated(d.FundingUnknownTrades, m.Funding->FundingUnknownTrades);
  }
  if (m.Net && d.KeepNet)
    addFigures(d.Net, {m.Net->NetROI, m.Trades, m.Net->NetWins, m.Net->NetMaxDrawdown}, combo, inst,
               member, window, run);
}

void addRow(Dataset& d, std::string_view name, uint32_t number, Row& r) {
  if (!r.Error.empty()) {
    std::string key = "R\x1f" + r.RunAt + "\x1f" + r.Host + "\x1f" + r.InstID + "\x1f" +
                      r.Interval + "\x1f" + r.Strategy + "\x1f" + thresholdKey(r.Threshold);
    if (!firstSighting(d, std::move(key), name, number)) return;
    const uint32_t inst = internInst(d, r.InstID);
    noteFetch(d, internPair(d, internRun(d, r), inst), r.Interval);
    d.Failures.push_back(std::move(r));
    return;
  }
  const uint32_t inst = internInst(d, r.InstID);
  const uint32_t run = internRun(d, r);
  const uint32_t combo =
      intern(d.ComboIndex, r.Interval + "\x1f" + r.Strategy + "\x1f" + thresholdKey(r.Threshold),
             d.ComboKeys.size());
  if (combo == d.ComboKeys.size()) {
    const IntervalSpec* iv = findInterval(r.Interval);
    d.ComboKeys.push_back(
        {r.Interval, r.Strategy, r.Threshold, iv ? kWindowBars * iv->spacingMs : 0});
  }
  const uint32_t pair = internPair(d, run, inst);
  const auto earlier =
      d.Index.findOrAdd(pair, combo, static_cast<uint32_t>(d.Names.size() - 1), number);
  if (earlier) {
    const auto [source, firstLine] = d.Index.where(*earlier);
    d.Problems.push_back(std::string(name) + ":" + std::to_string(number) + ": duplicate of " +
                         d.Names[source] + ":" + std::to_string(firstLine));
    return;
  }
  noteFetch(d, pair, r.Interval);
  tally(d, r, run, inst, pair, combo, name, number);
}

void addSweepLine(Dataset& d, std::string_view name, uint32_t number, std::string_view line) {
  auto row = parseRow(line);
  if (!row.ok()) {
    d.Problems.push_back(std::string(name) + ":" + std::to_string(number) + ": " + row.error());
    return;
  }
  addRow(d, name, number, row.value());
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

void RoiSum::add(std::optional<int64_t> h) {
  ++Rows;
  if (!h || !Exact || __builtin_add_overflow(Sum, *h, &Sum)) Exact = false;
}

void RunSum::add(std::optional<int64_t> h) {
  Roi.add(h);
  if (Roi.Exact) Squares += static_cast<__int128>(*h) * *h;
}

namespace {

uint64_t keyHash(uint64_t key) {
  key ^= key >> 33;
  key *= 0xFF51AFD7ED558CCDull;
  key ^= key >> 33;
  key *= 0xC4CEB9FE1A85EC53ull;
  return key ^ (key >> 33);
}

}  // namespace

namespace {

constexpr uint16_t kWide = 0xFFFF;  // a combination number that does not fit two bytes
constexpr uint8_t kFar = 0xFF;      // a line step that does not fit one byte
constexpr uint32_t kEvery = 64;     // rows between the lines kept whole

}  // namespace

uint64_t RowIndex::key(uint32_t n) const {
  const uint16_t c = combos_[n];
  return uint64_t{pairs_[n]} << 32 | (c == kWide ? wideCombos_.at(n) : c);
}

uint32_t RowIndex::line(uint32_t n) const {
  uint32_t line = checkpoints_[n / kEvery];
  for (uint32_t i = n / kEvery * kEvery + 1; i <= n; ++i)
    line = steps_[i] == kFar ? farLines_.at(i) : line + steps_[i];
  return line;
}

uint32_t RowIndex::probe(uint64_t k) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = keyHash(k) & mask;; i = (i + 1) & mask)
    if (slots_[i] == 0 || key(slots_[i] - 1) == k) return static_cast<uint32_t>(i);
}

std::optional<uint32_t> RowIndex::findOrAdd(uint32_t pair, uint32_t combo, uint32_t source,
                                            uint32_t line) {
  if ((size_t{size()} + 1) * 10 > slots_.size() * 7) {
    slots_.assign(std::max<size_t>(1024, slots_.size() * 2), 0);
    for (uint32_t n = 0; n < size(); ++n) slots_[probe(key(n))] = n + 1;
  }
  const uint64_t k = uint64_t{pair} << 32 | combo;
  const uint32_t slot = probe(k);
  if (slots_[slot] != 0) return slots_[slot] - 1;
  const uint32_t n = size();
  slots_[slot] = n + 1;
  pairs_.push_back(pair);
  combos_.push_back(combo < kWide ? static_cast<uint16_t>(combo) : kWide);
  if (combo >= kWide) wideCombos_.emplace(n, combo);
  if (n % kEvery == 0) {
    checkpoints_.push_back(line);
    steps_.push_back(0);
  } else if (line > last_ && line - last_ < kFar) {
    steps_.push_back(static_cast<uint8_t>(line - last_));
  } else {
    steps_.push_back(kFar);
    farLines_.emplace(n, line);
  }
  last_ = line;
  if (sources_.empty() || sources_.back().second != source) sources_.emplace_back(n, source);
  return std::nullopt;
}

std::pair<uint32_t, uint32_t> RowIndex::where(uint32_t n) const {
  auto it = std::upper_bound(sources_.begin(), sources_.end(), n,
                             [](uint32_t x, const auto& s) { return x < s.first; });
  return {std::prev(it)->second, line(n)};
}

void finishReading(Dataset& d, RoiBasis wanted) {
  // Every combination has its sums, if only empty ones for rows of the other kind.
  d.Combos.resize(d.ComboKeys.size());
  // Net figures are compared only with net figures of the same make: with costs and, when
  // any row has it, funding.
  const auto mixed = [&d](const std::string& first, const std::string& what,
                          const std::string& firstWith, int64_t with, int64_t without,
                          const std::string& key) {
    d.MixedCosts = first + ": a row without " + what + " among " + std::to_string(with) +
                   " rows with " + (what == "costs" ? "them" : "it") + " (the first at " +
                   firstWith + "); " + std::to_string(without) +
                   (without == 1 ? " row lacks " : " rows lack ") + key +
                   ", so every figure is gross, before costs";
    d.MixedWhy = std::to_string(without) + " of " + std::to_string(with + without) +
                 " result rows have no " +
                 (what == "costs" ? "figures net of costs" : "funding figures");
  };
  if (d.RowsWithCosts > 0 && d.RowsWithoutCosts > 0) {
    mixed(d.FirstWithoutCosts, "costs", d.FirstWithCosts, d.RowsWithCosts, d.RowsWithoutCosts,
          "net_roi_pct");
  } else if (d.RowsWithFunding > 0 && d.RowsWithoutFunding > 0) {
    mixed(d.FirstWithoutFunding, "funding", d.FirstWithFunding, d.RowsWithFunding,
          d.RowsWithoutFunding, "funding_roi_pct");
  } else if (wanted == RoiBasis::Net && d.KeepNet && d.RowsWithCosts > 0) {
    d.Net.Combos.resize(d.ComboKeys.size());
    for (size_t k = 0; k < d.ComboKeys.size(); ++k) d.Net.Combos[k].Gross = d.Combos[k].Roi;
    std::swap(static_cast<Tallies&>(d), d.Net);
    d.Basis = RoiBasis::Net;
  }
  d.Net = Tallies{};
  d.Index = RowIndex{};
  d.Seen = {};
  d.InstIndex = {};
  d.RunIndex = {};
  d.ComboIndex = {};
  d.MemberIndex = {};
  d.WindowIndex = {};
}

void addSweepRow(Dataset& d, std::string_view name, uint32_t line, Row row) {
  if (d.Names.empty() || d.Names.back() != name) d.Names.emplace_back(name);
  addRow(d, name, line, row);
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
