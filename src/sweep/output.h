// Output streams: a line sink per file (real or fake), the JSON Lines streams that
// remember their first failure, and the account of what a run could not write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/common.h"
#include "records/record.h"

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
// that fails part-way into a regular file is taken back to the last line end it wrote
// (the file is truncated there), so that the file never ends in part of a line.
class FdSink : public LineSink {
 public:
  FdSink(int fd, std::string name, bool owned);
  ~FdSink() override;
  Status write(std::string_view data) override;
  Status close() override;

 private:
  bool isRegular() const;
  void takeBack(off_t start, std::string_view written);
  int fd_;
  std::string name_;
  bool owned_;
  // Where the next write starts in a regular file, counted from the descriptor's offset
  // when the sink was made; -1 for anything else. A write by another hand shows up as a
  // mismatch when a write fails, and then nothing is taken back.
  off_t offset_ = -1;
};

// Creates (or truncates) the file at path for reading and writing, mode 0666 before
// the umask. The error reads "open <path>: <reason>".
Result<std::unique_ptr<LineSink>> createOutputFile(const std::string& path);

// The OS's reason for errno value err, in lower case ("no space left on device").
std::string osReason(int err);

// A JSON Lines stream over one sink. Lines are gathered and written in batches of whole
// lines: at flush, at close, and whenever 64 KiB have gathered, so that a run makes a few
// writes per grid cell rather than one per line. The stream remembers its first write
// failure and writes nothing after it; a record holding a NaN or an infinity is left out
// and counted.
class JsonlStream {
 public:
  JsonlStream(std::unique_ptr<LineSink> sink, std::string name);
  Status writeRow(const Row& row);
  Status writeTrade(const Trade& trade);
  // Writes lines encoded elsewhere (whole lines, each ending in a line feed), and counts
  // leftOut records that were left out for a non-finite number.
  Status writeLines(std::string_view lines, int64_t leftOut);
  // Writes the lines gathered so far; the error is the first write failure, if any.
  Status flush();
  // Writes the lines gathered, then closes the sink once; a close failure is remembered for the
  // loss report.
  void close();
  // Empty when nothing was lost; otherwise one line naming the file and what was lost.
  std::string lossReport() const;

 private:
  Status writeLine(std::optional<std::string> text);
  std::unique_ptr<LineSink> sink_;
  std::string name_;
  std::string pending_;  // whole lines not yet written
  Status writeError_;
  Status closeError_;
  int64_t nonFinite_ = 0;
  bool closed_ = false;
};

}  // namespace perpsweep
