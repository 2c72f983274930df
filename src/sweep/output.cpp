// File sinks over POSIX descriptors and the JSON Lines streams.
#include "sweep/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "records/records.h"

namespace perpsweep {

namespace {

constexpr size_t kBatchBytes = 64 * 1024;

}  // namespace

std::string osReason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

FdSink::FdSink(int fd, std::string name, bool owned)
    : fd_(fd), name_(std::move(name)), owned_(owned) {
  if (isRegular()) offset_ = ::lseek(fd_, 0, SEEK_CUR);
}

FdSink::~FdSink() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Status FdSink::write(std::string_view data) {
  // Where this write starts in a regular file, so that a write that fails part-way can be
  // taken back and the file still ends with its last whole line; -1 for anything else.
  const off_t start = offset_;
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      offset_ = -1;
      if (written > 0) takeBack(start, data.substr(0, written));
      return Status::IOError("write " + name_ + ": " + osReason(err));
    }
    written += static_cast<size_t>(n);
  }
  if (offset_ >= 0) offset_ += static_cast<off_t>(written);
  return {};
}

bool FdSink::isRegular() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

void FdSink::takeBack(off_t start, std::string_view written) {
  if (start < 0) return;
  // What was written up to its last line end is whole lines, and stays.
  const size_t lastEnd = written.rfind('\n');
  const off_t keep =
      start + static_cast<off_t>(lastEnd == std::string_view::npos ? 0 : lastEnd + 1);
  // Only when the torn bytes are the file's last ones and ours: with O_APPEND or another
  // writer the file may hold something after them, which must stay.
  struct stat st {};
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  if (end < 0 || ::fstat(fd_, &st) != 0) return;
  if (end != start + static_cast<off_t>(written.size()) || st.st_size != end) return;
  if (::ftruncate(fd_, keep) == 0) (void)::lseek(fd_, keep, SEEK_SET);
}

Status FdSink::close() {
  if (!owned_ || fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Status::IOError("close " + name_ + ": " + osReason(errno));
  return {};
}

Result<std::unique_ptr<LineSink>> createOutputFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Status::IOError("open " + path + ": " + osReason(errno));
  return std::unique_ptr<LineSink>(std::make_unique<FdSink>(fd, path, true));
}

JsonlStream::JsonlStream(std::unique_ptr<LineSink> sink, std::string name)
    : sink_(std::move(sink)), name_(std::move(name)) {}

Status JsonlStream::writeLine(std::optional<std::string> text) {
  if (!writeError_.ok()) return writeError_;
  if (!text) {
    ++nonFinite_;
    return Status::Error(name_ + ": record not written: non-finite number");
  }
  pending_ += *text;
  pending_ += '\n';
  if (pending_.size() >= kBatchBytes) return flush();
  return {};
}

Status JsonlStream::flush() {
  if (!writeError_.ok() || pending_.empty()) return writeError_;
  Status st = sink_->write(pending_);
  if (!st.ok()) writeError_ = st;
  pending_.clear();
  return st;
}

Status JsonlStream::writeRow(const Row& row) { return writeLine(encodeRow(row)); }

Status JsonlStream::writeTrade(const Trade& trade) { return writeLine(encodeTrade(trade)); }

Status JsonlStream::writeLines(std::string_view lines, int64_t leftOut) {
  if (!writeError_.ok()) return writeError_;
  nonFinite_ += leftOut;
  if (pending_.empty() && lines.size() >= kBatchBytes) {
    // A batch or more at once goes out as it is.
    if (Status st = sink_->write(lines); !st.ok()) return writeError_ = st;
  } else {
    pending_ += lines;
    if (pending_.size() >= kBatchBytes) return flush();
  }
  if (leftOut > 0) return Status::Error(name_ + ": record not written: non-finite number");
  return {};
}

void JsonlStream::close() {
  if (closed_) return;
  closed_ = true;
  (void)flush();
  closeError_ = sink_->close();
}

std::string JsonlStream::lossReport() const {
  std::string report;
  auto add = [&](const std::string& part) {
    if (!report.empty()) report += "; ";
    report += part;
  };
  if (!writeError_.ok()) add(writeError_.error());
  if (nonFinite_ > 0)
    add(name_ + ": " + std::to_string(nonFinite_) + (nonFinite_ == 1 ? " record" : " records") +
        " not written: non-finite number");
  if (!closeError_.ok()) add(closeError_.error());
  return report;
}

}  // namespace perpsweep
