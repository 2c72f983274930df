// The replay's temporary files and the packing of a cell's metrics into them.
#include "replay/spill.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <type_traits>

#include "sweep/output.h"

namespace perpsweep::replay {
namespace {

// Fields are filled by position in packMetrics, so their order matters on both sides.
struct PackedGross {
  int64_t trades, wins, losses;
  double winRate, roi, drawdown;
};
// putRaw and getRaw copy these as raw bytes, so a string or vector member added to one of them has
// to fail here: it would put pointers in the file, not contents.
static_assert(std::is_trivially_copyable_v<PackedGross> &&
              std::is_trivially_copyable_v<NetMetrics> &&
              std::is_trivially_copyable_v<FundingMetrics> &&
              std::is_trivially_copyable_v<ChunkHead>);

}  // namespace

SpillFile::SpillFile() {
  const char* dir = std::getenv("TMPDIR");
  // mkstemp writes the chosen name over the X's, so the path has to be a writable string.
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/perpsweep-replay-XXXXXX";
  fd_ = ::mkstemp(path.data());
  if (fd_ >= 0)
    ::unlink(path.c_str());
  else
    openError_ = errno;
}

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SpillFile::why() const { return "create a temporary file: " + osReason(openError_); }

// Bytes gather in buf_ until it holds 1 MiB, so appended bytes may not be on disk before flush().
Status SpillFile::append(std::string_view bytes) {
  buf_ += bytes;
  return buf_.size() >= (1u << 20) ? flush() : Status{};
}

Status SpillFile::flush() {
  for (size_t done = 0; done < buf_.size();) {
    const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as a full disk.
    if (n <= 0)
      return Status::IOError("write a temporary file: " + osReason(n < 0 ? errno : ENOSPC));
    done += static_cast<size_t>(n);
  }
  // Moving the count from buf_ to written_ leaves end() unchanged: 1000 written and 24 buffered
  // give 1024 before and after.
  written_ += static_cast<off_t>(buf_.size());
  buf_.clear();
  return {};
}

// pread leaves the write position alone. Reaching the end of the file before len bytes is an
// error, not a short result.
Status SpillFile::read(off_t at, size_t len, std::string& out) const {
  out.resize(len);
  for (size_t done = 0; done < len;) {
    const ssize_t n = ::pread(fd_, out.data() + done, len - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::IOError("read a temporary file: " + osReason(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

void packMetrics(std::string& out, const Metrics& m, bool net, bool funding) {
  putRaw(out, PackedGross{m.Trades, m.Wins, m.Losses, m.WinRate, m.RealizedROI, m.MaxDrawdown});
  // A missing part is written as its defaults, so that every cell takes the same number of bytes.
  if (net) putRaw(out, m.Net.value_or(NetMetrics{}));
  if (funding) putRaw(out, m.Funding.value_or(FundingMetrics{}));
}

// Needs the flags given to packMetrics. It moves in past what it reads, so repeated calls walk
// successive cells.
Metrics unpackMetrics(std::string_view& in, bool net, bool funding) {
  const auto g = getRaw<PackedGross>(in);
  Metrics m;
  m.Trades = g.trades;
  m.Wins = g.wins;
  m.Losses = g.losses;
  m.WinRate = g.winRate;
  m.RealizedROI = g.roi;
  m.MaxDrawdown = g.drawdown;
  if (net) m.Net = getRaw<NetMetrics>(in);
  if (funding) m.Funding = getRaw<FundingMetrics>(in);
  return m;
}

}  // namespace perpsweep::replay
