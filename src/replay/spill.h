// The replay's temporary files (internal): a worker's file of spilled cell results, the
// head of each (instrument, time) group in it, and the packing of a cell's metrics.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/common.h"
#include "records/record.h"

namespace perpsweep::replay {

// What precedes one (instrument, time) group of cells in its worker's spill file: the
// lengths of the cells' packed results and of their trade lines that follow it, and what
// the cells added to the run's totals. An instrument's groups lie one after another, by time.
struct ChunkHead {
  uint64_t len = 0, tradesLen = 0;
  int64_t rowsLeftOut = 0, tradesLeftOut = 0;
  RunTotals totals;
};

// A worker's temporary file in $TMPDIR (else /tmp), removed from the directory at once,
// written through a buffer and read back at any offset.
class SpillFile {
 public:
  SpillFile();
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Why the file could not be made.
  std::string why() const;
  // Where the next bytes appended will lie.
  off_t end() const { return written_ + static_cast<off_t>(buf_.size()); }
  Status append(std::string_view bytes);
  Status flush();
  // Reads len bytes at offset at into out (flushed before).
  Status read(off_t at, size_t len, std::string& out) const;

 private:
  int fd_ = -1;
  int openError_ = 0;
  std::string buf_;
  off_t written_ = 0;
};

template <class T>
void putRaw(std::string& out, const T& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
T getRaw(std::string_view& in) {
  T v{};
  std::memcpy(&v, in.data(), std::min(sizeof v, in.size()));
  in.remove_prefix(std::min(sizeof v, in.size()));
  return v;
}

// A cell's metrics as they go through the spill file: the gross figures, then the net ones and
// the funding when the replay charges them, so that a gross replay spills no more than it
// writes. Every cell of a replay has the same parts.
void packMetrics(std::string& out, const Metrics& m, bool net, bool funding);
Metrics unpackMetrics(std::string_view& in, bool net, bool funding);

}  // namespace perpsweep::replay
