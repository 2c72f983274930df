// Reading sweep and trade files: each line decoded by its record's key table and checked
// for sense, bad lines and repeated records described with their file and line and left out,
// and each result row numbered by its run, instrument, combination and market window and
// handed to the sums.
#include "report/read.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "common/grid.h"
#include "records/records.h"

namespace perpsweep::report {
namespace {

std::string thresholdKey(double t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", t);
  return buf;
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

template <class Key>
uint32_t intern(std::unordered_map<Key, uint32_t>& index, const std::type_identity_t<Key>& key,
                size_t size) {
  return index.try_emplace(key, static_cast<uint32_t>(size)).first->second;
}

// Longest line a file may hold; a record is a few hundred bytes.
constexpr size_t kMaxLine = size_t{16} << 20;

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

uint64_t keyHash(uint64_t key) {
  key ^= key >> 33;
  key *= 0xFF51AFD7ED558CCDull;
  key ^= key >> 33;
  key *= 0xC4CEB9FE1A85EC53ull;
  return key ^ (key >> 33);
}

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

// What only reading needs beside the sums: the inputs' names, the sums net of costs, where
// the first rows with and without costs were read, and the indexes that find repeated
// records and number the names.
struct Reader::State {
  explicit State(RoiBasis basis) : keepNet(basis == RoiBasis::Net) {}

  Sums sums;
  // The sums net of costs while reading; false keeps none (ranking gross by choice).
  bool keepNet;
  Tallies net;
  std::vector<std::string> names;  // the inputs read so far, in order
  // Where the first result row with and without net figures, and with and without funding
  // among those, was read ("<file>:<line>").
  std::string firstWithCosts, firstWithoutCosts, firstWithFunding, firstWithoutFunding;
  // Key of every failure row and trade kept -> (index into names, line number) of its first
  // sighting; result rows are found through index.
  std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> seen;
  std::unordered_map<std::string, uint32_t> instIndex, runIndex, comboIndex, intervalIndex;
  std::unordered_map<uint64_t, uint32_t> pairIndex;    // (run << 32 | inst) -> pair
  std::vector<int64_t> pairRows;                       // result rows per pair
  std::unordered_map<uint64_t, uint32_t> memberIndex;  // (combo << 32 | inst) -> member
  std::map<std::pair<uint32_t, int64_t>, uint32_t> windowIndex;
  // The candle fetches behind the rows: per pair, a bit for each of the first 64 interval
  // labels; the others as (pair << 32 | interval).
  std::vector<uint64_t> pairIntervals;
  std::unordered_set<uint64_t> moreIntervals;
  RowIndex index;

  void problem(std::string text) { sums.Problems.push_back(std::move(text)); }

  // Keeps a record whose key was not seen before; otherwise reports the repeat.
  bool firstSighting(std::string key, std::string_view name, uint32_t line) {
    auto [it, fresh] =
        seen.try_emplace(std::move(key), static_cast<uint32_t>(names.size() - 1), line);
    if (fresh) return true;
    problem(std::string(name) + ":" + std::to_string(line) + ": duplicate of " +
            names[it->second.first] + ":" + std::to_string(it->second.second));
    return false;
  }

  uint32_t internRun(const Row& r) {
    const uint32_t run = intern(runIndex, r.RunAt + "\x1f" + r.Host, sums.RunKeys.size());
    if (run == sums.RunKeys.size())
      sums.RunKeys.push_back({r.RunAt, r.Host, parseRfc3339Millis(r.RunAt)});
    return run;
  }

  uint32_t internInst(const std::string& id) {
    const uint32_t inst = intern(instIndex, id, sums.InstIDs.size());
    if (inst == sums.InstIDs.size()) sums.InstIDs.push_back(id);
    return inst;
  }

  // The (run, instrument) pair: the rows of one instrument in one run.
  uint32_t internPair(uint32_t run, uint32_t inst) {
    return intern(pairIndex, uint64_t{run} << 32 | inst, pairIndex.size());
  }

  // Notes the candle fetch of (run, instrument, interval) that a row comes from.
  void noteFetch(uint32_t pair, const std::string& interval) {
    const uint32_t iv = intern(intervalIndex, interval, intervalIndex.size());
    if (iv >= 64) {
      moreIntervals.insert(uint64_t{pair} << 32 | iv);
      return;
    }
    if (pair >= pairIntervals.size()) pairIntervals.resize(pair + 1, 0);
    pairIntervals[pair] |= uint64_t{1} << iv;
  }

  // The market window of a row of the combination in the run; empty when the interval has
  // no window span or the run's time cannot be read.
  std::optional<uint32_t> windowOf(const ComboKey& combo, const RunKey& run) {
    if (combo.SpanMs <= 0 || !run.Time) return std::nullopt;
    int64_t block = *run.Time / combo.SpanMs;
    if (*run.Time % combo.SpanMs < 0) --block;  // floor, for times before the epoch
    // One of the sweep's intervals, as it has a span: its place in the grid.
    const auto place = static_cast<uint32_t>(findInterval(combo.Interval) - kIntervals.data());
    const auto key = std::make_pair(place, block);
    std::vector<MarketWindow>& windows = sums.Windows;
    auto [it, fresh] = windowIndex.try_emplace(key, static_cast<uint32_t>(windows.size()));
    if (fresh) windows.push_back({key.first, key.second, *run.Time, *run.Time});
    MarketWindow& w = windows[it->second];
    w.First = std::min(w.First, *run.Time);
    w.Last = std::max(w.Last, *run.Time);
    return it->second;
  }

  // Hands a result row to the sums, numbered by its member and market window, and notes where
  // the first row of each make of figures was read.
  void tally(const Row& r, uint32_t run, uint32_t inst, uint32_t pair, uint32_t combo,
             std::string_view name, uint32_t line) {
    const Metrics& m = r.Metrics;
    if (pair >= pairRows.size()) pairRows.resize(pair + 1, 0);
    ++pairRows[pair];
    const uint32_t member = intern(memberIndex, uint64_t{combo} << 32 | inst, sums.Members.size());
    const std::optional<uint32_t> window = windowOf(sums.ComboKeys[combo], sums.RunKeys[run]);
    const bool firstOfCosts = (m.Net ? sums.RowsWithCosts : sums.RowsWithoutCosts) == 0;
    const bool firstOfFunding =
        m.Net && (m.Funding ? sums.RowsWithFunding : sums.RowsWithoutFunding) == 0;
    sums.addResult(m, {combo, inst, member, window, run}, keepNet ? &net : nullptr);
    if (!firstOfCosts && !firstOfFunding) return;
    const std::string where = std::string(name) + ":" + std::to_string(line);
    if (firstOfCosts) (m.Net ? firstWithCosts : firstWithoutCosts) = where;
    if (firstOfFunding) (m.Funding ? firstWithFunding : firstWithoutFunding) = where;
  }

  void addRow(std::string_view name, uint32_t number, Row& r) {
    if (!r.Error.empty()) {
      std::string key = "R\x1f" + r.RunAt + "\x1f" + r.Host + "\x1f" + r.InstID + "\x1f" +
                        r.Interval + "\x1f" + r.Strategy + "\x1f" + thresholdKey(r.Threshold);
      if (!firstSighting(std::move(key), name, number)) return;
      const uint32_t inst = internInst(r.InstID);
      noteFetch(internPair(internRun(r), inst), r.Interval);
      sums.Failures.push_back(std::move(r));
      return;
    }
    const uint32_t inst = internInst(r.InstID);
    const uint32_t run = internRun(r);
    const uint32_t combo =
        intern(comboIndex, r.Interval + "\x1f" + r.Strategy + "\x1f" + thresholdKey(r.Threshold),
               sums.ComboKeys.size());
    if (combo == sums.ComboKeys.size()) {
      const IntervalSpec* iv = findInterval(r.Interval);
      sums.ComboKeys.push_back(
          {r.Interval, r.Strategy, r.Threshold, iv ? kWindowBars * iv->spacingMs : 0});
    }
    const uint32_t pair = internPair(run, inst);
    const auto earlier =
        index.findOrAdd(pair, combo, static_cast<uint32_t>(names.size() - 1), number);
    if (earlier) {
      const auto [source, firstLine] = index.where(*earlier);
      problem(std::string(name) + ":" + std::to_string(number) + ": duplicate of " + names[source] +
              ":" + std::to_string(firstLine));
      return;
    }
    noteFetch(pair, r.Interval);
    tally(r, run, inst, pair, combo, name, number);
  }

  void addSweepLine(std::string_view name, uint32_t number, std::string_view line) {
    auto row = parseRow(line);
    if (!row.ok()) {
      problem(std::string(name) + ":" + std::to_string(number) + ": " + row.error());
      return;
    }
    addRow(name, number, row.value());
  }

  void addTradeLine(std::string_view name, uint32_t number, std::string_view line) {
    auto trade = parseTrade(line);
    if (!trade.ok()) {
      problem(std::string(name) + ":" + std::to_string(number) + ": " + trade.error());
      return;
    }
    Trade& t = trade.value();
    std::string key = "T\x1f" + t.RunAt + "\x1f" + t.Host + "\x1f" + t.InstID + "\x1f" +
                      t.Interval + "\x1f" + t.Strategy + "\x1f" + thresholdKey(t.Threshold) +
                      "\x1f" + std::to_string(t.EntryIndex);
    if (!firstSighting(std::move(key), name, number)) return;
    sums.Trades.push_back(std::move(t));
  }

  // The reading of one line of an input: a sweep line or a trade line.
  using LineReader = void (State::*)(std::string_view name, uint32_t number, std::string_view line);

  // Adds every line of the text by `add`; `name` labels problems.
  void addText(std::string_view name, std::string_view text, LineReader add) {
    names.emplace_back(name);
    forEachLine(text,
                [&](uint32_t number, std::string_view line) { (this->*add)(name, number, line); });
  }

  // Adds every line of the file by `add`, one block of the file in memory at a time.
  Status addFile(const std::string& path, LineReader add) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return Status::Error("open " + path + ": " + std::strerror(errno));
    names.emplace_back(path);
    constexpr size_t kBlock = 1 << 20;
    std::string buf, carry;
    buf.resize(kBlock);
    uint32_t number = 0;
    bool tooLong = false;  // the line being carried passed kMaxLine and is skipped
    auto line = [&](std::string_view l) {
      if (tooLong) {
        problem(path + ":" + std::to_string(++number) + ": line longer than " +
                std::to_string(kMaxLine >> 20) + " MiB");
        tooLong = false;
        return;
      }
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      (this->*add)(path, ++number, l);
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

  // Chooses the ROI to rank by: net when it was asked for and every result row has its net
  // figures, gross with MixedCosts set when only some rows have them; and sums up per run and
  // over the fetches what the indexes know.
  void finish() {
    Sums& d = sums;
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
      mixed(firstWithoutCosts, "costs", firstWithCosts, d.RowsWithCosts, d.RowsWithoutCosts,
            "net_roi_pct");
    } else if (d.RowsWithFunding > 0 && d.RowsWithoutFunding > 0) {
      mixed(firstWithoutFunding, "funding", firstWithFunding, d.RowsWithFunding,
            d.RowsWithoutFunding, "funding_roi_pct");
    } else if (keepNet && d.RowsWithCosts > 0) {
      d.rankNet(std::move(net));
    }
    for (const auto& [key, pair] : pairIndex)
      if (pair < pairRows.size() && pairRows[pair] > 0) ++d.RunKeys[key >> 32].Instruments;
    d.Fetches = static_cast<int64_t>(moreIntervals.size());
    for (uint64_t bits : pairIntervals) d.Fetches += std::popcount(bits);
  }
};

Reader::Reader(RoiBasis basis) : state_(std::make_unique<State>(basis)) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

void Reader::addSweepRow(std::string_view name, uint32_t line, Row row) {
  State& s = *state_;
  if (s.names.empty() || s.names.back() != name) s.names.emplace_back(name);
  s.addRow(name, line, row);
}

void Reader::addSweepText(std::string_view name, std::string_view text) {
  state_->addText(name, text, &State::addSweepLine);
}

void Reader::addTradeText(std::string_view name, std::string_view text) {
  state_->addText(name, text, &State::addTradeLine);
}

Status Reader::addSweepFile(const std::string& path) {
  return state_->addFile(path, &State::addSweepLine);
}

Status Reader::addTradeFile(const std::string& path) {
  return state_->addFile(path, &State::addTradeLine);
}

const Sums& Reader::sums() const { return state_->sums; }

const Tallies& Reader::netSums() const { return state_->net; }

Sums Reader::finish() {
  state_->finish();
  Sums done = std::move(state_->sums);
  const RoiBasis basis = state_->keepNet ? RoiBasis::Net : RoiBasis::Gross;
  state_ = std::make_unique<State>(basis);
  return done;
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
