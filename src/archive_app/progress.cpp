// The fetch's progress line: drawn with a carriage return and an erase to the line's end.
#include "archive_app/progress.h"

#include <string>

namespace perpsweep::archive_app {

// With no line drawn nothing is written, so a run that never reported progress leaves the stream
// untouched.
TerminalProgress::~TerminalProgress() {
  if (drawn_) std::fputs("\r\x1b[K", out_);
}

void TerminalProgress::update(const archive::FetchProgress& p) {
  const int64_t now = clock_.steadyMs();
  // The first update is drawn at once. Later ones within 200 ms of the last drawing are dropped,
  // not queued, and the steady clock keeps changes of the wall time out of this.
  if (drawn_ && now - last_ < 200) return;
  last_ = now;
  drawn_ = true;
  char rate[32] = "";
  if (p.elapsedSeconds > 0)
    std::snprintf(rate, sizeof rate, "%.1f req/s",
                  static_cast<double>(p.requests) / p.elapsedSeconds);
  std::string left = "estimating";
  if (p.secondsLeft) {
    // Fractions of a second are cut off: 3725 gives "1h02m left" and 125 gives "2m05s left".
    const int64_t s = static_cast<int64_t>(*p.secondsLeft);
    char buf[32];
    if (s >= 3600)
      std::snprintf(buf, sizeof buf, "%lldh%02lldm left", static_cast<long long>(s / 3600),
                    static_cast<long long>(s / 60 % 60));
    else
      std::snprintf(buf, sizeof buf, "%lldm%02llds left", static_cast<long long>(s / 60),
                    static_cast<long long>(s % 60));
    left = buf;
  }
  std::string line = std::to_string(p.instrument) + "/" + std::to_string(p.instruments) + " " +
                     escapeControls(p.inst) + " " + p.interval + " \u00b7 " +
                     std::to_string(p.barsStored) + " bars stored \u00b7 " + rate + " \u00b7 " +
                     left;
  // The erase after the text removes the tail of a longer previous line. No newline is written, so
  // the flush is what makes the line show.
  std::fprintf(out_, "\r%s\x1b[K", line.c_str());
  std::fflush(out_);
}

}  // namespace perpsweep::archive_app
