// Entry point: parses the command line, builds the real clock, sleeper, exchange
// client and standard streams, and hands them to the run.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/cli.h"
#include "app/run.h"
#include "marketdata/marketdata.h"
#include "sweep/output.h"

#ifndef PERPSWEEP_REST_BASE
#error "PERPSWEEP_REST_BASE must name the exchange's REST base address"
#endif

namespace perpsweep {
namespace {

// The build's REST base address. An end-to-end test build is pointed at its mock exchange
// at run time by the variable it was built to read; a shipped program reads none.
std::string restBase() {
#ifdef PERPSWEEP_REST_BASE_VARIABLE
  if (const char* base = std::getenv(PERPSWEEP_REST_BASE_VARIABLE)) return base;
#endif
  return PERPSWEEP_REST_BASE;
}

// The exchange over its public REST API at one base address.
class RestExchange : public Exchange {
 public:
  RestExchange(std::string base, Sleeper& sleeper) : base_(std::move(base)), sleeper_(sleeper) {}

  Result<std::vector<Instrument>> instruments() override {
    return fetchInstruments(base_, defaultClient_, sleeper_);
  }
  void startCandles() override {
    HttpOptions opts;
    opts.totalTimeoutMs = kCandleClientTimeoutMs;
    candleClient_ = std::make_unique<HttpClient>(opts);
  }
  Result<std::vector<Candle>> candles(const std::string& inst, const std::string& bar,
                                      int64_t limit) override {
    if (!candleClient_) startCandles();
    return fetchOKXCandles(*candleClient_, base_, inst, bar, limit, sleeper_);
  }

 private:
  const std::string base_;
  Sleeper& sleeper_;
  HttpClient defaultClient_;
  std::unique_ptr<HttpClient> candleClient_;
};

}  // namespace
}  // namespace perpsweep

int main(int argc, char** argv) {
  using namespace perpsweep;
  // A closed pipe on standard output, or a peer that drops a TLS connection, must surface
  // as a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit (ulimit -f) a write fails with "file too large" and is taken
  // back to the last whole line, instead of the process dying with a torn line.
  std::signal(SIGXFSZ, SIG_IGN);
  // The pauses are most of a run's time; with the least timer slack a pause ends as close
  // to its length as the kernel can wake the process.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  FdSink out(STDOUT_FILENO, "standard output", false);
  FdSink err(STDERR_FILENO, "standard error", false);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine cl = parseCommandLine(argc > 0 ? argv[0] : "perpsweep", args);
  if (cl.outcome != CommandLine::Outcome::Run) {
    (void)err.write(cl.stderrText);
    return cl.exitStatus;
  }
  RunIdentity id{hostName(), formatRunAt(std::time(nullptr))};
  RealSleeper sleeper;
  RestExchange exchange(restBase(), sleeper);
  RunIO io{exchange, sleeper, out, err};
  return runSweep(cl.settings, id, io);
}
