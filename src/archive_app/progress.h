// The fetch's progress line on a terminal.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/fetch.h"
#include "common/common.h"

namespace perpsweep::archive_app {

// Redraws one line in place on out, at most five times a second: instrument i/N, interval,
// bars stored, requests per second and the time left. Clears it when destroyed.
class TerminalProgress : public archive::ProgressSink {
 public:
  TerminalProgress(Clock& clock, std::FILE* out) : clock_(clock), out_(out) {}
  ~TerminalProgress() override;
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;
  void update(const archive::FetchProgress& p) override;

 private:
  Clock& clock_;
  std::FILE* out_;
  int64_t last_ = 0;
  bool drawn_ = false;
};

}  // namespace perpsweep::archive_app
