// A standalone mock exchange for whole-run benchmarks and manual runs: serves a list of
// N live USDT swaps and the BTC-USDT-SWAP fixture candles for every one of them until
// SIGINT or SIGTERM, then prints how many requests it served and its own busy time.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "support/mock_exchange.h"
#include "support/process.h"

int main(int argc, char** argv) {
  using namespace perpsweep;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT INSTRUMENTS FIXTURES_DIR\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const std::string root = argv[3];

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server threads start

  mock::MockExchange exchange(port);
  if (!exchange.listening()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  nlohmann::json data = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "S%04d-USDT-SWAP", i);
    data.push_back(
        {{"instId", id}, {"state", "live"}, {"settleCcy", "USDT"}, {"ctType", "linear"}});
  }
  exchange.script(mock::Route{mock::kInstrumentsPath, {}},
                  {mock::Response(200, mock::envelope("0", "", data.dump()))});
  for (std::string bar : {"1m", "3m", "5m", "15m", "30m", "1H", "2H"}) {
    // The 30m fixture is too short for a window; the hourly rows stand in for it.
    std::string file = bar == "30m" ? "1H" : bar;
    std::string body = testing::readFile(root + "/okx/candles/BTC-USDT-SWAP/" + file + ".json");
    exchange.script(mock::Route{mock::kCandlesPath, {{"bar", bar}}}, {mock::Response(200, body)});
  }
  std::printf("listening %d\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("requests %zu busy_us %lld\n", exchange.requests().size(),
              static_cast<long long>(exchange.busyMicros()));
  return 0;
}
