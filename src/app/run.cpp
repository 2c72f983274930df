// The phases of one run and its exit status.
#include "app/run.h"

#include <sys/utsname.h>

#include <cstdio>

#include "app/sweep.h"
#include "marketdata/universe.h"
#include "records/records.h"

namespace perpsweep {

std::string hostName() {
  struct utsname u {};
  if (uname(&u) != 0) return "";
  return u.nodename;
}

namespace {

// One line on standard error. Its texts come from the exchange, the command line and the
// OS, so control bytes in them are shown escaped instead of reaching the terminal.
void reportLine(LineSink& err, std::string_view text) {
  (void)err.write(escapeControls(text) + "\n");
}

}  // namespace

int runSweep(const Settings& settings, const RunIdentity& id, RunIO& io) {
  Result<std::vector<Instrument>> insts = io.exchange.instruments();
  if (!insts.ok()) {
    reportLine(io.err, "fetch instruments failed: " + insts.error());
    return 2;
  }
  std::vector<std::string> symbols =
      selectSymbols(insts.value(), settings.shard, settings.shards, settings.maxSymbols);

  Result<std::unique_ptr<LineSink>> sweepFile = io.createFile(settings.out);
  if (!sweepFile.ok()) {
    reportLine(io.err, sweepFile.error());
    return 2;
  }
  JsonlStream sweep(std::move(sweepFile).value(), settings.out);
  std::unique_ptr<JsonlStream> trades;
  if (!settings.tradesOut.empty()) {
    Result<std::unique_ptr<LineSink>> tradeFile = io.createFile(settings.tradesOut);
    if (!tradeFile.ok()) {
      sweep.close();
      reportLine(io.err, tradeFile.error());
      return 2;
    }
    trades = std::make_unique<JsonlStream>(std::move(tradeFile).value(), settings.tradesOut);
  }

  Summary sum;
  sum.RunAt = id.runAt;
  sum.Host = id.host;
  sum.Shard = settings.shard;
  sum.Shards = settings.shards;
  sum.Symbols = static_cast<int64_t>(symbols.size());
  sum.Output = settings.out;

  io.exchange.startCandles();
  RunTotals totals;
  walkGrid(symbols, id, io.exchange, io.sleeper, sweep, trades.get(), totals);
  totals.rounded().into(sum);

  std::string summaryLoss;
  if (std::optional<std::string> text = encodeSummary(sum)) {
    Status st = io.out.write(*text + "\n");
    if (!st.ok()) summaryLoss = st.error();
  } else {
    (void)io.out.write("\n");
    summaryLoss = "standard output: summary not written: non-finite number";
  }
  if (trades) trades->close();
  sweep.close();

  // The run went on through every loss; the scheduler still learns that output is missing.
  std::vector<std::string> losses = {sweep.lossReport(), trades ? trades->lossReport() : "",
                                     summaryLoss};
  int status = 0;
  for (const std::string& loss : losses) {
    if (loss.empty()) continue;
    reportLine(io.err, loss);
    status = 1;
  }
  return status;
}

}  // namespace perpsweep
