// A standalone mock exchange for whole-run benchmarks and manual runs: serves a list of
// N live USDT swaps and the BTC-USDT-SWAP fixture candles for every one of them until
// SIGINT or SIGTERM, then prints how many requests it served and its own busy time. It
// listens on PORT, or with PORT 0 on a free port, and prints "listening PORT" once it serves.
// A fourth argument names a hostile scenario for the memory benchmark:
//   list-bomb     the instrument list is 16 KB of gzip that inflates to 16 MiB of {},
//   list-large    a valid instrument list just under the body limit
//   candle-bombs  every bar gets another hostile body (gzip bomb, empty elements, texts)
// With --histories it serves synthetic histories instead: N instruments S0000-USDT-SWAP...
// at the seven bars, each series BARS_PER_SERIES bars back from NEWEST_OPEN_MS, on both
// candle endpoints, and each instrument's funding over the 90 days before NEWEST_OPEN_MS
// (8-hourly, hourly for the ten days from 40 days back, then 8-hourly again; one event in 13
// not yet settled); --gap-every K leaves 3 bars out of every K, --rate-limit refuses
// requests beyond the exchange's 40 (candles), 20 (history-candles) and 10 per instrument
// (funding) per 2 s.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/mock_exchange.h"
#include "support/process.h"

namespace {

bool parseCount(const char* text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return *text != '\0' && *end == '\0' && out >= 0;
}

// Reads "--histories N BARS_PER_SERIES NEWEST_OPEN_MS [--gap-every K] [--rate-limit]" from
// args; false when they are not that.
bool parseHistories(int argc, char** argv, perpsweep::mock::HistoryOptions& o) {
  long long n = 0, bars = 0, newest = 0, gapEvery = 0;
  if (argc < 4 || std::string_view(argv[0]) != "--histories" || !parseCount(argv[1], n) ||
      !parseCount(argv[2], bars) || !parseCount(argv[3], newest)) {
    return false;
  }
  for (int i = 4; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--gap-every" && i + 1 < argc && parseCount(argv[i + 1], gapEvery)) {
      o.gapEvery = gapEvery;
      ++i;
    } else if (flag == "--rate-limit") {
      o.candlesLimitPer2s = 40;
      o.historyLimitPer2s = 20;
      o.fundingLimitPer2s = 10;
    } else {
      return false;
    }
  }
  for (long long i = 0; i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "S%04lld-USDT-SWAP", i);
    o.instruments.push_back(id);
  }
  o.barsPerSeries = bars;
  o.newestOpenMs = newest;
  constexpr long long kDay = 86400000, kHour = 3600000;
  o.fundingPhases = {{newest - 90 * kDay, 8 * kHour},
                     {newest - 40 * kDay, kHour},
                     {newest - 30 * kDay, 8 * kHour}};
  o.emptyRealizedEvery = 13;
  return true;
}

// Scripts the list of count swaps, the fixture candles for each and the scenario's bodies;
// false for an unknown scenario.
bool scriptFixtureRun(perpsweep::mock::MockExchange& exchange, int count, const std::string& root,
                      const std::string& scenario) {
  using namespace perpsweep;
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
  auto repeat = [](std::string head, const std::string& element, size_t bytes,
                   const std::string& tail) {
    while (head.size() < bytes) head += element;
    return head + tail;
  };
  auto gzipped = [](std::string body) {
    mock::Response r(200, std::move(body));
    r.gzip = true;
    return r;
  };
  const std::string envelopeHead = R"({"code":"0","msg":"","data":[)";
  if (scenario == "list-bomb") {
    exchange.script(mock::Route{mock::kInstrumentsPath, {}},
                    {gzipped(repeat(envelopeHead, "{},", size_t{16} << 20, "{}]}"))});
  } else if (scenario == "list-large") {
    // Long ids fill the body to just under 8 MiB with 9000 instruments.
    std::string list = envelopeHead;
    for (int i = 0; i < 9000; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "S%04d", i);
      list += std::string(i ? "," : "") + R"({"instId":")" + id + std::string(800, 'X') +
              R"(-USDT-SWAP","state":"live","settleCcy":"USDT","ctType":"linear"})";
    }
    exchange.script(mock::Route{mock::kInstrumentsPath, {}}, {gzipped(list + "]}")});
  } else if (scenario == "candle-bombs") {
    const size_t limit = size_t{1} << 20;
    const std::vector<mock::Response> bodies = {
        gzipped(repeat(envelopeHead, "[],", size_t{16} << 20, "[]]}")),
        gzipped(repeat(envelopeHead, "[],", limit - 100, "[]]}")),
        gzipped(repeat(envelopeHead, R"(["","","","","","","","","",""],)", limit - 100, "[]]}")),
        gzipped(
            repeat(envelopeHead, R"(["1700000000000","1","1","1","1","1"],)", limit - 100, "[]]}")),
        gzipped(repeat(R"({"code":"0","msg":")", "x", limit - 100, R"("})")),
        gzipped(repeat(R"({"code":"0","data":[["1",)", "[", limit - 100, "")),
        mock::Response(200, repeat("", "A", size_t{2} << 20, "")),
    };
    const char* bars[] = {"1m", "3m", "5m", "15m", "30m", "1H", "2H"};
    for (size_t i = 0; i < 7; ++i)
      exchange.script(mock::Route{mock::kCandlesPath, {{"bar", bars[i]}}}, {bodies[i]});
  } else if (!scenario.empty()) {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace perpsweep;
  mock::HistoryOptions histories;
  const bool synthetic = argc >= 3 && std::string_view(argv[2]) == "--histories";
  if (synthetic ? !parseHistories(argc - 2, argv + 2, histories) : argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: %s PORT INSTRUMENTS FIXTURES_DIR [SCENARIO]\n"
                 "       %s PORT --histories N BARS_PER_SERIES NEWEST_OPEN_MS [--gap-every K] "
                 "[--rate-limit]\n",
                 argv[0], argv[0]);
    return 2;
  }
  const std::string scenario = !synthetic && argc == 5 ? argv[4] : "";
  const int port = std::atoi(argv[1]);
  const int count = synthetic ? 0 : std::atoi(argv[2]);
  const std::string root = synthetic ? "" : argv[3];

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
  if (synthetic) {
    exchange.serveHistories(histories);
  } else if (!scriptFixtureRun(exchange, count, root, scenario)) {
    return 2;
  }
  std::printf("listening %d\n", exchange.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("requests %zu busy_us %lld\n", exchange.requests().size(),
              static_cast<long long>(exchange.busyMicros()));
  return 0;
}
