// Shared vocabulary of every subsystem: the candle, the rounding helpers, texts for the
// terminal and for files, errors as values, the sleeper and the clock. The output records
// are the records module's (records/record.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace perpsweep {

// One bar of a candle series; a series is ascending by OpenTime.
struct Candle {
  int64_t OpenTime = 0;  // milliseconds since the Unix epoch, the bar's open
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;
  double Volume = 0;
};

// Rounding to 2, 4, 6 and 8 decimals: scale, round half away from zero (keeping the
// sign, so a tiny negative value becomes -0), scale back.
double round2(double x);
double round4(double x);
double round6(double x);
double roundPrice(double x);

// Returns lo for v < lo, hi for v > hi, else v (a NaN passes through unchanged).
double clamp(double v, double lo, double hi);

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte there does not
// start one (overlong forms, surrogates and code points above U+10FFFF are not valid).
size_t utf8SequenceLength(std::string_view s, size_t i);

// s made safe for a terminal: C0 control bytes, DEL and bytes outside valid UTF-8 as \xHH,
// C1 control characters as \u00HH; everything else unchanged. For every text taken from
// outside (the network, a file, the command line) on its way to standard error.
std::string escapeControls(std::string_view s);

// s as one CSV field: quoted, its quotes doubled, when it holds a comma, a quote or a line
// break; a text that a spreadsheet would take for a formula (one beginning with =, +, -, @,
// a tab or a carriage return) gets a ' in front, so that opening the file runs nothing.
std::string csvText(std::string_view s);

// Whether a and b are equal but for the case of ASCII letters.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b);

// A JSON reader's error message without the "[json.exception.parse_error.101] " tag in
// front, its wording kept.
std::string withoutReaderTag(std::string message);

// t in the local time zone as RFC 3339 to the second, "Z" at offset zero.
std::string formatRunAt(std::time_t t);

// An RFC 3339 time ("2025-03-07T14:05:09+08:00", "2025-03-07T06:05:09.5Z") as
// milliseconds since the Unix epoch; empty when the text is not one.
std::optional<int64_t> parseRfc3339Millis(std::string_view s);

// Outcome of an operation without a value: ok, or an error text formed where the
// failure was understood, and its kind for the callers that branch on it.
class Status {
 public:
  enum class Kind {
    Ok,
    Other,        // a failure that no caller tells apart from the rest
    RateLimited,  // the server said the request rate is exceeded (HTTP 429, OKX code 50011)
    Transport,    // no usable answer: no connection, TLS refused, a time-out, a non-2xx status
    Malformed,    // an answer that breaks its format or its bounds (JSON, a body over its limit)
    IO,           // reading or writing a local file
  };

  Status() = default;
  static Status Error(std::string text) { return Status(Kind::Other, std::move(text)); }
  static Status RateLimited(std::string text) { return Status(Kind::RateLimited, std::move(text)); }
  static Status Transport(std::string text) { return Status(Kind::Transport, std::move(text)); }
  static Status Malformed(std::string text) { return Status(Kind::Malformed, std::move(text)); }
  static Status IOError(std::string text) { return Status(Kind::IO, std::move(text)); }

  bool ok() const { return kind_ == Kind::Ok; }
  Kind kind() const { return kind_; }
  bool isRateLimited() const { return kind_ == Kind::RateLimited; }
  const std::string& error() const { return error_; }

 private:
  Status(Kind kind, std::string text) : kind_(kind), error_(std::move(text)) {}
  Kind kind_ = Kind::Ok;
  std::string error_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}       // NOLINT: implicit on purpose
  Result(Status error) : error_(std::move(error)) {}  // NOLINT: error must not be ok
  bool ok() const { return value_.has_value(); }
  const std::string& error() const { return error_.error(); }
  // The error with its kind; ok when there is a value.
  const Status& status() const { return error_; }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Status error_;
};

// Blocking pauses go through a sleeper so that tests can record them instead of waiting.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleepMs(int64_t ms) = 0;
};

// Really sleeps.
class RealSleeper : public Sleeper {
 public:
  void sleepMs(int64_t ms) override;
};

// Reading the time goes through a clock so that tests can set it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t wallMs() = 0;    // milliseconds since the Unix epoch
  virtual int64_t steadyMs() = 0;  // milliseconds on a clock that never steps back
};

// The system's clocks.
class RealClock : public Clock {
 public:
  int64_t wallMs() override;
  int64_t steadyMs() override;
};

}  // namespace perpsweep
