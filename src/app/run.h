// One sweep run from the parsed command line to the exit status: instrument list,
// selection, output files, the grid walk, the summary and the account of lost output.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/cli.h"
#include "common/common.h"
#include "marketdata/marketdata.h"
#include "sweep/output.h"

namespace perpsweep {

// The run's identity, stamped into every row, trade line and the summary.
struct RunIdentity {
  std::string host;
  std::string runAt;
};

// The host's node name, or the empty text when it cannot be read.
std::string hostName();

// The exchange as the run sees it; the real one speaks REST, tests use fakes.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // The SWAP instrument list in the exchange's order, or the error that ends the run.
  virtual Result<std::vector<Instrument>> instruments() = 0;
  // Prepares the candle client of the run; called once, before the first candle fetch.
  virtual void startCandles() {}
  // A candle series of at least the minimum length, ascending, or the fetch's error.
  virtual Result<std::vector<Candle>> candles(const std::string& inst, const std::string& bar,
                                              int64_t limit) = 0;
};

using FileCreator = std::function<Result<std::unique_ptr<LineSink>>(const std::string& path)>;

// Everything outside the run: the exchange, pauses, standard streams and file creation.
struct RunIO {
  Exchange& exchange;
  Sleeper& sleeper;
  LineSink& out;
  LineSink& err;
  FileCreator createFile = createOutputFile;
};

// Runs the phases after parsing and returns the exit status: 0 on success, 2 when the
// instrument list or an output file fails, 1 when the run ended but output was lost.
int runSweep(const Settings& settings, const RunIdentity& id, RunIO& io);

}  // namespace perpsweep
