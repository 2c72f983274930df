// Output streams: a line sink per file (real or fake), the JSON Lines streams that
// remember their first failure, and the account of what a run could not write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/common.h"

namespace perpsweep {

// Where whole lines go. A real sink hands each write to the OS in one request.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes all of data; the error names the write, the sink and the OS's reason.
  virtual Status write(std::string_view data) = 0;
  // Releases the sink; the error names the close, the sink and the OS's reason.
  virtual Status close() = 0;
};

// A file descriptor as a sink, named for error texts ("write <name>: <reason>"). A write
// that fails part-way into a regular file is taken back (the file is truncated to where
// that write began), so that the file never ends in part of a line.
class FdSink : public LineSink {
 public:
  FdSink(int fd, std::string name, bool owned);
  ~FdSink() override;
  Status write(std::string_view data) override;
  Status close() override;

 private:
  bool isRegular() const;
  void takeBack(off_t start, size_t written);
  int fd_;
  std::string name_;
  bool owned_;
};

// Creates (or truncates) the file at path for reading and writing, mode 0666 before
// the umask. The error reads "open <path>: <reason>".
Result<std::unique_ptr<LineSink>> createOutputFile(const std::string& path);

// The OS's reason for errno value err, in lower case ("no space left on device").
std::string osReason(int err);

// A JSON Lines stream over one sink. It remembers its first write failure and writes
// nothing after it; a record holding a NaN or an infinity is left out and counted.
class JsonlStream {
 public:
  JsonlStream(std::unique_ptr<LineSink> sink, std::string name);
  Status writeRow(const Row& row);
  Status writeTrade(const Trade& trade);
  // Closes the sink once; a close failure is remembered for the loss report.
  void close();
  // Empty when nothing was lost; otherwise one line naming the file and what was lost.
  std::string lossReport() const;

 private:
  Status writeLine(std::optional<std::string> text);
  std::unique_ptr<LineSink> sink_;
  std::string name_;
  Status writeError_;
  Status closeError_;
  int64_t nonFinite_ = 0;
  bool closed_ = false;
};

}  // namespace perpsweep
