// Reading sweep and trade files into the report's sums (sums.h): each line decoded by its
// record's key table and checked for sense, bad lines and repeated records described with
// their file and line and left out. The indexes that find repeats and number the names are
// the reader's own and go when reading ends.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/common.h"
#include "records/record.h"
#include "report/sums.h"

namespace perpsweep::report {

// Parses one sweep line into a row, or says what is wrong with it.
Result<Row> parseRow(std::string_view line);

// Parses one trade line into a trade, or says what is wrong with it.
Result<Trade> parseTrade(std::string_view line);

// Reads a whole file, or returns "open <path>: <reason>".
Result<std::string> readWholeFile(const std::string& path);

// Finds a result row seen before by its (run, instrument) pair and its combination: open
// addressing over row numbers, four bytes a slot. Beside it, about three bytes a row: the
// pair, the combination (two bytes while there are fewer than 65535), and the step from the
// line of the row before (one byte while it is below 255).
class RowIndex {
 public:
  // The number of an earlier row with this key, or empty after adding it as row size().
  std::optional<uint32_t> findOrAdd(uint32_t pair, uint32_t combo, uint32_t source, uint32_t line);
  // Where row n was read: the number of its input, in reading order, and its line.
  std::pair<uint32_t, uint32_t> where(uint32_t n) const;
  uint32_t size() const { return static_cast<uint32_t>(pairs_.size()); }

 private:
  uint64_t key(uint32_t n) const;
  uint32_t probe(uint64_t key) const;  // the slot of key, or of the empty slot it would take
  uint32_t line(uint32_t n) const;
  std::vector<uint32_t> slots_;  // row number + 1; 0 is empty
  std::deque<uint32_t> pairs_;
  std::deque<uint16_t> combos_;                         // kWide: in wideCombos_
  std::unordered_map<uint32_t, uint32_t> wideCombos_;   // row -> combination
  std::deque<uint8_t> steps_;                           // kFar: in farLines_
  std::unordered_map<uint32_t, uint32_t> farLines_;     // row -> line
  std::vector<uint32_t> checkpoints_;                   // the line of every kEvery-th row
  uint32_t last_ = 0;                                   // the line of the last row
  std::vector<std::pair<uint32_t, uint32_t>> sources_;  // (first row, source), ascending
};

// Reads inputs into sums. While reading, the sums are of the ROI before costs, with those
// net of costs kept beside them; finish() moves the net ones in when every row has them.
class Reader {
 public:
  // `basis` is the ROI to rank by: net keeps the sums net of costs while reading, gross
  // (ranking gross by choice) keeps none.
  explicit Reader(RoiBasis basis = RoiBasis::Net);
  ~Reader();
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;

  // Adds one decoded sweep row, as if read at line `line` of the input `name`: for sums
  // built without writing JSON first.
  void addSweepRow(std::string_view name, uint32_t line, Row row);

  // Adds every valid line of the text; `name` labels problems.
  void addSweepText(std::string_view name, std::string_view text);
  void addTradeText(std::string_view name, std::string_view text);

  // Reads a file line by line, holding one block of it at a time, or returns
  // "open <path>: <reason>" (or "read ...").
  Status addSweepFile(const std::string& path);
  Status addTradeFile(const std::string& path);

  // The sums so far, before costs, and those net of costs beside them.
  const Sums& sums() const;
  const Tallies& netSums() const;

  // Ends reading and returns the sums, of the ROI net of costs when the basis is net and
  // every result row has its net figures; otherwise gross, with MixedCosts set when only
  // some rows have them. Frees what only reading needs; the reader starts over empty.
  Sums finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace perpsweep::report
