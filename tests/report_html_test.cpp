// The HTML page of perpsweep-report opened in real headless Chromium: the rendered
// heatmap cells, the leaderboard after its script sorted it, the chart's lines, no
// console errors, nothing loaded from outside the page, and a screenshot; the chart over
// five hours and over runs years apart measured in the browser, and a screenshot of that;
// an assessed sweep's whiskers, stars and PBO histogram measured in the browser, and a
// screenshot of that; the charts over time of 3 and of 5,000 runs measured in the browser,
// and screenshots of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "report/report.h"
#include "support/over_time.h"
#include "support/process.h"

namespace perpsweep {
namespace {

using testing::readFile;
using testing::runProcess;
using testing::TempDir;

const std::string kChromium = "/usr/bin/chromium";
const std::string kDir = std::string(PERPSWEEP_FIXTURES) + "/report/";

// Runs headless Chromium on a page with a fresh profile, no network and a time limit.
testing::ProcessResult chromium(const TempDir& dir, const std::vector<std::string>& extra,
                                const std::string& url) {
  std::vector<std::string> args = {
      "60",
      kChromium,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--enable-logging=stderr",
      "--v=0",
      "--user-data-dir=" + (dir.path() / "profile").string(),
  };
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  return runProcess("/usr/bin/timeout", "timeout", args, dir.path());
}

// Lines Chromium logged from the page's console (messages and uncaught errors).
std::vector<std::string> consoleLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line))
    if (line.find(":CONSOLE") != std::string::npos || line.find("Uncaught") != std::string::npos)
      lines.push_back(line);
  return lines;
}

// The pieces of text that start with `open` and end with `close`, in order.
std::vector<std::string> pieces(const std::string& text, const std::string& open,
                                const std::string& close) {
  std::vector<std::string> out;
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    size_t end = text.find(close, at + open.size());
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end + close.size() - at));
  }
  return out;
}

// The value of attribute `name` in the first tag of `element`, or "(none)".
std::string attr(const std::string& element, const std::string& name) {
  std::string tag = element.substr(0, element.find('>'));
  size_t at = tag.find(" " + name + "=\"");
  if (at == std::string::npos) return "(none)";
  at += name.size() + 3;
  return tag.substr(at, tag.find('"', at) - at);
}

// The text inside the first element that starts with `open`.
std::string inner(const std::string& text, const std::string& open) {
  size_t at = text.find(open);
  if (at == std::string::npos) return "(none)";
  at = text.find('>', at) + 1;
  return text.substr(at, text.find('<', at) - at);
}

class ReportPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kChromium.c_str(), X_OK), 0)
        << kChromium << " is missing: apt-get install chromium (scripts/test.sh does)";
    auto r = runProcess(PERPSWEEP_REPORT_BIN, "perpsweep-report",
                        {kDir + "sweep_a.jsonl", kDir + "sweep_b.jsonl", "--trades",
                         kDir + "trades.jsonl", "--html", "page.html"},
                        dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    page_ = readFile(dir_.path() / "page.html");
    url_ = "file://" + (dir_.path() / "page.html").string();
  }
  TempDir dir_;
  std::string page_, url_;
};

TEST_F(ReportPage, LoadsNothingFromOutside) {
  for (const char* banned : {"src=", "href=", "<link", "@import", "http:", "https:", "//fonts"})
    EXPECT_EQ(page_.find(banned), std::string::npos) << banned;
  for (size_t at = page_.find("url("); at != std::string::npos; at = page_.find("url(", at + 1))
    EXPECT_EQ(page_[at + 4], '#') << page_.substr(at, 40);
}

TEST_F(ReportPage, RendersHeatmapsSortedTableAndChartWithoutConsoleErrors) {
  // The page sorts itself by the column named in its address, as a click would.
  auto r = chromium(dir_, {"--dump-dom"}, url_ + "#sort=trades:ascending");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(consoleLines(r.err), std::vector<std::string>{});
  const std::string& dom = r.out;
  EXPECT_NE(dom.find("data-ready=\"yes\""), std::string::npos) << "the script did not finish";

  // One heatmap per strategy; a cell per swept (interval, threshold), in grid order.
  auto figures = pieces(dom, "<figure class=\"heatmap\"", "</figure>");
  ASSERT_EQ(figures.size(), 2u);
  EXPECT_EQ(attr(figures[0], "data-strategy"), "strategy1_baseline");
  EXPECT_EQ(attr(figures[1], "data-strategy"), "strategy2_baseline");
  // interval, threshold, mean, trades; then the value and the count the cell shows
  const std::vector<std::vector<std::vector<std::string>>> want = {
      {{"5m", "0.1", "0", "0", "0.00", "0 trades"},
       {"1h", "0.1", "2.8125", "7", "+2.81", "7 trades"},
       {"1h", "0.2", "0.8333", "4", "+0.83", "4 trades"}},
      {{"5m", "0.05", "-2", "3", "-2.00", "3 trades"}},
  };
  for (size_t f = 0; f < figures.size(); ++f) {
    std::vector<std::vector<std::string>> got;
    for (const std::string& cell : pieces(figures[f], "<g class=\"cell\"", "</g>"))
      got.push_back({attr(cell, "data-interval"), attr(cell, "data-threshold"),
                     attr(cell, "data-mean"), attr(cell, "data-trades"),
                     inner(cell, "<text class=\"v\""), inner(cell, "<text class=\"n\"")});
    EXPECT_EQ(got, want[f]) << attr(figures[f], "data-strategy");
  }
  EXPECT_EQ(pieces(figures[0], "not swept", "<").size(), 1u);  // 5m at 0.2

  // The leaderboard: ranks by mean ROI, reordered by trades, fewest first.
  auto board = pieces(dom, "<table id=\"board\">", "</table>");
  ASSERT_EQ(board.size(), 1u);
  std::vector<std::string> ranks;
  for (const std::string& row : pieces(board[0], "<tr data-rank=", ">"))
    ranks.push_back(attr(row, "data-rank"));
  EXPECT_EQ(ranks, (std::vector<std::string>{"3", "4", "2", "1"}));
  std::vector<std::string> sorted;
  for (const std::string& th : pieces(board[0], "<th", ">"))
    if (attr(th, "aria-sort") != "(none)")
      sorted.push_back(attr(th, "data-key") + " " + attr(th, "aria-sort"));
  EXPECT_EQ(sorted, std::vector<std::string>{"trades ascending"});

  // Cumulative ROI lines for the leading combinations that have trades.
  std::vector<std::string> series;
  for (const std::string& path : pieces(dom, "<path class=\"series\"", ">"))
    series.push_back(attr(path, "data-combo") + ":" + attr(path, "data-points"));
  EXPECT_EQ(series,
            (std::vector<std::string>{"1h strategy1_baseline 0.1:7", "1h strategy1_baseline 0.2:4",
                                      "5m strategy2_baseline 0.05:3"}));

  // The instruments behind the best combination, best first.
  auto members = pieces(dom, "<details class=\"combo\" open", "</details>");
  ASSERT_EQ(members.size(), 1u);
  std::vector<std::string> names;
  for (const std::string& td : pieces(members[0], "<td class=\"l\">", "</td>"))
    if (td.find("-USDT-SWAP") != std::string::npos) names.push_back(inner(td, "<td"));
  EXPECT_EQ(names, (std::vector<std::string>{"AAA-USDT-SWAP", "EEE-USDT-SWAP", "CCC-USDT-SWAP",
                                             "BBB-USDT-SWAP"}));
}

TEST_F(ReportPage, Screenshot) {
  const std::string png = PERPSWEEP_REPORT_SCREENSHOT;
  std::filesystem::remove(png);
  auto r = chromium(dir_, {"--screenshot=" + png, "--window-size=1280,2000"}, url_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(consoleLines(r.err), std::vector<std::string>{});
  std::string image = readFile(png);
  ASSERT_GT(image.size(), 24u) << "no screenshot at " << png;
  EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(image[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(image[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(image[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(image[at + 3]));
  };
  EXPECT_EQ(be32(16), 1280u);  // IHDR width and height
  EXPECT_EQ(be32(20), 2000u);
  std::cout << "screenshot: " << png << "\n";
}

// Sweep and trade files of runs that begin at `starts` and last `length` ms each: two
// instruments and five combinations, six trades each per run, the first at the run's start
// (give or take a minute per combination) and the last at its end.
void writeRuns(const TempDir& dir, const std::vector<int64_t>& starts, int64_t length) {
  struct Combo {
    const char *interval, *strategy, *threshold;
  };
  const Combo combos[] = {{"1h", "strategy1_baseline", "0.1"},
                          {"1h", "strategy1_baseline", "0.2"},
                          {"5m", "strategy2_baseline", "0.05"},
                          {"15m", "strategy1_refined", "0.3"},
                          {"30m", "strategy2_baseline", "0.4"}};
  std::ofstream sweep(dir.path() / "sweep.jsonl"), trades(dir.path() / "trades.jsonl");
  for (size_t run = 0; run < starts.size(); ++run) {
    std::string runAt = "run-" + std::to_string(run + 1);
    for (int inst = 0; inst < 2; ++inst)
      for (int c = 0; c < 5; ++c) {
        std::string key =
            R"("run_at":")" + runAt + R"(","host":"h1","provider":"okx_public","inst_id":")" +
            (inst ? "BBB-USDT-SWAP" : "AAA-USDT-SWAP") + R"(","interval":")" + combos[c].interval +
            R"(","strategy":")" + combos[c].strategy + R"(","threshold":)" + combos[c].threshold;
        int total = 0, wins = 0;
        for (int k = 0; k <= 5; ++k) {
          int roi = (k * 7 + c * 3 + inst * 5 + static_cast<int>(run)) % 11 - 4;
          total += roi;
          wins += roi > 0;
          int64_t exit =
              std::min(starts[run] + length / 5 * k + 60000 * (c + inst), starts[run] + length);
          int64_t index = 10 * k;
          trades << "{" << key << R"(,"side":"LONG","entry_time":)" << exit - 3600000
                 << R"(,"exit_time":)" << exit << R"(,"entry_index":)" << index
                 << R"(,"exit_index":)" << index + 3
                 << R"(,"hold_bars":3,"entry_price":100,"exit_price":101,"entry_rsi":30,)"
                 << R"("entry_hist":0.001,"entry_hist_slope":0.0005,"confidence":0.4,)"
                 << R"("mfe_roi_pct":5,"mae_roi_pct":-1,"realized_roi_pct":)" << roi
                 << R"(,"tp_hits":0,"exit_reason":"tp_full"})"
                 << "\n";
        }
        sweep << "{" << key << R"(,"candles":300,"metrics":{"trades":6,"wins":)" << wins
              << R"(,"losses":)" << 6 - wins << R"(,"win_rate":)" << wins / 6.0
              << R"(,"realized_roi_pct":)" << total << R"(,"max_drawdown_pct":3}})"
              << "\n";
      }
  }
}

// Measures the chart where the browser laid it out and leaves the results on <body>:
// data-overlaps names the chart's texts that overlap or pass its edges, data-ticks holds
// the time labels, data-spans the width of each curve and of all together as a share of
// the time axis.
const char* kMeasure = R"JS(<script>
(function () {
  var svg = document.getElementById('equity-chart');
  var box = svg.getBoundingClientRect();
  var texts = Array.prototype.slice.call(svg.querySelectorAll('text'));
  var rects = texts.map(function (t) { return t.getBoundingClientRect(); });
  var faults = [];
  for (var i = 0; i < texts.length; i++) {
    var a = rects[i];
    if (a.left < box.left || a.right > box.right || a.top < box.top || a.bottom > box.bottom)
      faults.push('outside: ' + texts[i].textContent);
    for (var j = i + 1; j < texts.length; j++) {
      var b = rects[j];
      if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom)
        faults.push(texts[i].textContent + ' / ' + texts[j].textContent);
    }
  }
  var axis = svg.querySelector('line.x-axis').getBoundingClientRect();
  var share = function (left, right) { return ((right - left) / axis.width).toFixed(3); };
  var spans = [], left = Infinity, right = -Infinity;
  svg.querySelectorAll('path.series').forEach(function (p) {
    var r = p.getBoundingClientRect();
    spans.push(share(r.left, r.right));
    left = Math.min(left, r.left);
    right = Math.max(right, r.right);
  });
  spans.push(share(left, right));
  var ticks = Array.prototype.map.call(svg.querySelectorAll('text.x-tick'),
                                       function (t) { return t.textContent; });
  document.body.setAttribute('data-overlaps', faults.join('; '));
  document.body.setAttribute('data-ticks', ticks.join(' '));
  document.body.setAttribute('data-spans', spans.join(' '));
})();
</script>)JS";

TEST(ReportChart, TimeLabelsStayApartAndCurvesSpanTheAxisFromHoursToYears) {
  const int64_t hour = 3600000, day = 24 * hour;
  struct Case {
    std::string name;
    std::vector<int64_t> starts;
    int64_t length;
    std::string ticks;
    std::string screenshot;  // file name beside the page's screenshot, or none
  };
  const std::vector<Case> cases = {
      {"five hours", {1772892000000}, 5 * hour, "14:00 15:00 16:00 17:00 18:00 19:00", ""},
      // runs of two weeks from 2021-03-10, 2023-07-01 and 2026-01-20
      {"five years",
       {1615363200000, 1688198400000, 1768896000000},
       14 * day,
       "2022 2023 2024 2025 2026",
       "report_page_years.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeRuns(dir, c.starts, c.length);
    auto r =
        runProcess(PERPSWEEP_REPORT_BIN, "perpsweep-report",
                   {"sweep.jsonl", "--trades", "trades.jsonl", "--html", "page.html"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string page = readFile(dir.path() / "page.html");
    page.insert(page.rfind("</body>"), kMeasure);
    std::ofstream(dir.path() / "measure.html") << page;

    auto m = chromium(dir, {"--dump-dom", "--window-size=1280,2000"},
                      "file://" + (dir.path() / "measure.html").string());
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(consoleLines(m.err), std::vector<std::string>{});
    std::string body = m.out.substr(m.out.find("<body"));
    EXPECT_EQ(attr(body, "data-overlaps"), "");
    EXPECT_EQ(attr(body, "data-ticks"), c.ticks);
    std::istringstream spans(attr(body, "data-spans"));
    std::vector<double> shares;
    for (double share; spans >> share;) shares.push_back(share);
    ASSERT_EQ(shares.size(), 6u) << attr(body, "data-spans");  // five curves, then all
    for (size_t i = 0; i < 5; ++i) EXPECT_GE(shares[i], 0.95) << "curve " << i + 1;
    EXPECT_GE(shares[5], 0.999);

    if (c.screenshot.empty()) continue;
    std::filesystem::path png =
        std::filesystem::path(PERPSWEEP_REPORT_SCREENSHOT).replace_filename(c.screenshot);
    std::filesystem::remove(png);
    auto shot = chromium(dir, {"--screenshot=" + png.string(), "--window-size=1280,2000"},
                         "file://" + (dir.path() / "page.html").string());
    ASSERT_EQ(shot.status, 0) << shot.err;
    EXPECT_EQ(readFile(png).substr(0, 8), "\x89PNG\r\n\x1a\n") << png;
    std::cout << "screenshot: " << png.string() << "\n";
  }
}

// A sweep of 16 runs two weeks apart over 24 instruments, a market window of each interval
// per run: 3 intervals × 2 strategies × 4 thresholds with noise around zero, but 15m
// strategy2_baseline 0.1 0.5 higher on every instrument.
void writeNoisySweep(const TempDir& dir) {
  std::mt19937_64 gen(6);
  std::ofstream sweep(dir.path() / "sweep.jsonl");
  for (int step = 0; step < 16; ++step) {
    const std::time_t at = 1767571200 + step * 14 * 86400;  // from 2026-01-05
    std::tm tm{};
    gmtime_r(&at, &tm);
    char run[32];
    std::strftime(run, sizeof run, "%Y-%m-%dT%H:%M:%SZ", &tm);
    for (int inst = 0; inst < 24; ++inst)
      for (const char* interval : {"5m", "15m", "1h"})
        for (const char* strategy : {"strategy1_baseline", "strategy2_baseline"})
          for (const char* threshold : {"0.05", "0.1", "0.2", "0.3"}) {
            bool edge = std::string(interval) == "15m" &&
                        std::string(strategy) == "strategy2_baseline" &&
                        std::string(threshold) == "0.1";
            double roi = static_cast<double>(static_cast<int64_t>(gen() % 801) - 400) / 100 +
                         (edge ? 0.5 : 0);
            int wins = roi > 0 ? 2 : 1;
            sweep << R"({"run_at":")" << run << R"(","host":"h1","provider":"okx_public",)"
                  << R"("inst_id":"I)" << inst << R"(-USDT-SWAP","interval":")" << interval
                  << R"(","strategy":")" << strategy << R"(","threshold":)" << threshold
                  << R"(,"candles":300,"metrics":{"trades":3,"wins":)" << wins << R"(,"losses":)"
                  << 3 - wins << R"(,"win_rate":)" << wins / 3.0 << R"(,"realized_roi_pct":)" << roi
                  << R"(,"max_drawdown_pct":3}})"
                  << "\n";
          }
  }
}

// Measures the assessed page where the browser laid it out, after its script sorted the
// leaderboard by p_adj: data-whiskers counts the whiskers drawn at their full width and
// data-dots their mean dots inside them, data-sorted says whether the p_adj column reads
// smallest first with the combinations without one last, data-bins counts the histogram's
// bars that have a height, data-overlaps names the histogram's texts that overlap or pass
// its edges, and data-board-fits whether the leaderboard fits the page without scrolling
// sideways.
const char* kMeasureBelief = R"JS(<script>
(function () {
  var whiskers = 0, dots = 0;
  document.querySelectorAll('svg.whisker').forEach(function (svg) {
    var box = svg.getBoundingClientRect();
    if (box.width >= 95) whiskers++;
    var dot = svg.querySelector('circle.mean').getBoundingClientRect();
    if (dot.left >= box.left && dot.right <= box.right) dots++;
  });
  var table = document.getElementById('board');
  var col = Array.prototype.findIndex.call(table.tHead.rows[0].cells, function (th) {
    return th.getAttribute('data-key') === 'p_adj';
  });
  var values = Array.prototype.map.call(table.tBodies[0].rows, function (r) {
    return Number(r.cells[col].getAttribute('data-v'));
  });
  var sorted = values.length > 0;
  for (var i = 1; i < values.length; i++) if (values[i] < values[i - 1]) sorted = false;
  var hist = document.getElementById('pbo-histogram');
  var hbox = hist.getBoundingClientRect();
  var bins = 0;
  hist.querySelectorAll('rect.bin').forEach(function (r) {
    if (r.getBoundingClientRect().height > 0) bins++;
  });
  var texts = Array.prototype.slice.call(hist.querySelectorAll('text'));
  var rects = texts.map(function (t) { return t.getBoundingClientRect(); });
  var faults = [];
  for (var a = 0; a < texts.length; a++) {
    var p = rects[a];
    if (p.left < hbox.left || p.right > hbox.right || p.top < hbox.top || p.bottom > hbox.bottom)
      faults.push('outside: ' + texts[a].textContent);
    for (var b = a + 1; b < texts.length; b++) {
      var q = rects[b];
      if (p.left < q.right && q.left < p.right && p.top < q.bottom && q.top < p.bottom)
        faults.push(texts[a].textContent + ' / ' + texts[b].textContent);
    }
  }
  document.body.setAttribute('data-whiskers', String(whiskers));
  document.body.setAttribute('data-dots', String(dots));
  document.body.setAttribute('data-sorted', sorted ? 'yes' : 'no');
  document.body.setAttribute('data-bins', String(bins));
  document.body.setAttribute('data-overlaps', faults.join('; '));
  var scroll = table.parentNode;
  document.body.setAttribute('data-board-fits',
                             scroll.scrollWidth <= scroll.clientWidth ? 'yes' : 'no');
  document.body.setAttribute('data-board-width', scroll.scrollWidth + ' ' + scroll.clientWidth);
})();
</script>)JS";

TEST(ReportBelief, WhiskersStarsAndThePboHistogramRenderAndSort) {
  TempDir dir;
  writeNoisySweep(dir);
  auto r = runProcess(PERPSWEEP_REPORT_BIN, "perpsweep-report",
                      {"sweep.jsonl", "--bootstrap", "500", "--html", "page.html"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string page = readFile(dir.path() / "page.html");
  // 3 intervals × 2 strategies × 4 thresholds, each on 48 rows: every one has an interval.
  EXPECT_EQ(pieces(page, "<svg class=\"whisker\"", ">").size(), 24u);
  auto stars = pieces(page, "<g class=\"cell\"", "</g>");
  std::vector<std::string> starred;
  for (const std::string& cell : stars)
    if (cell.find("class=\"sig\"") != std::string::npos)
      starred.push_back(attr(cell, "data-interval") + " " + attr(cell, "data-threshold"));
  EXPECT_EQ(starred, std::vector<std::string>{"15m 0.1"});
  EXPECT_NE(page.find("p_adj &lt; 0.05: mean ROI &gt; 0 after adjusting for 24 combinations"),
            std::string::npos);
  page.insert(page.rfind("</body>"), kMeasureBelief);
  std::ofstream(dir.path() / "measure.html") << page;

  auto m = chromium(dir, {"--dump-dom", "--window-size=1280,2400"},
                    "file://" + (dir.path() / "measure.html").string() + "#sort=p_adj");
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(consoleLines(m.err), std::vector<std::string>{});
  std::string body = m.out.substr(m.out.find("<body"));
  EXPECT_EQ(attr(body, "data-whiskers"), "24");
  EXPECT_EQ(attr(body, "data-dots"), "24");
  EXPECT_EQ(attr(body, "data-sorted"), "yes");
  EXPECT_GE(std::stoi(attr(body, "data-bins")), 2);
  EXPECT_EQ(attr(body, "data-overlaps"), "");
  EXPECT_EQ(attr(body, "data-board-fits"), "yes") << attr(body, "data-board-width");

  std::filesystem::path png =
      std::filesystem::path(PERPSWEEP_REPORT_SCREENSHOT).replace_filename("report_page_belief.png");
  std::filesystem::remove(png);
  auto shot = chromium(dir, {"--screenshot=" + png.string(), "--window-size=1280,2400"},
                       "file://" + (dir.path() / "page.html").string());
  ASSERT_EQ(shot.status, 0) << shot.err;
  EXPECT_EQ(consoleLines(shot.err), std::vector<std::string>{});
  EXPECT_EQ(readFile(png).substr(0, 8), "\x89PNG\r\n\x1a\n") << png;
  std::cout << "screenshot: " << png.string() << "\n";
}

// Measures the section over time where the browser laid it out and leaves the results on
// <body>: data-overlaps names the texts of its charts and legend that overlap or pass their
// SVG's edges, data-ticks the time labels of each chart, data-spans the width of each line
// and band as a share of its chart's time axis, and data-bars the walk-forward bars that lie
// on the axis, have a width and do not overlap.
const char* kMeasureOverTime = R"JS(<script>
(function () {
  var faults = [], ticks = [], spans = [];
  document.querySelectorAll('#over-time svg').forEach(function (svg) {
    var box = svg.getBoundingClientRect();
    var texts = Array.prototype.slice.call(svg.querySelectorAll('text'));
    var rects = texts.map(function (t) { return t.getBoundingClientRect(); });
    for (var i = 0; i < texts.length; i++) {
      var a = rects[i];
      if (a.left < box.left || a.right > box.right || a.top < box.top || a.bottom > box.bottom)
        faults.push('outside: ' + texts[i].textContent);
      for (var j = i + 1; j < texts.length; j++) {
        var b = rects[j];
        if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom)
          faults.push(texts[i].textContent + ' / ' + texts[j].textContent);
      }
    }
    var axis = svg.querySelector('line.x-axis');
    if (!axis) return;
    var line = axis.getBoundingClientRect();
    ticks.push(svg.id + ': ' + Array.prototype.map.call(svg.querySelectorAll('text.x-tick'),
                                                        function (t) { return t.textContent; })
                                   .join(' '));
    svg.querySelectorAll('g.line, path.band').forEach(function (p) {
      var r = p.getBoundingClientRect();
      spans.push(svg.id + ' ' + (p.getAttribute('data-line') || 'band') + ' ' +
                 ((Math.min(r.right, line.right) - Math.max(r.left, line.left)) / line.width)
                     .toFixed(3));
    });
  });
  var bars = 0, previous = -Infinity;
  var walk = document.getElementById('time-walk');
  if (walk) {
    var axisBox = walk.querySelector('line.x-axis').getBoundingClientRect();
    walk.querySelectorAll('rect.pick').forEach(function (r) {
      var b = r.getBoundingClientRect();
      var centre = (b.left + b.right) / 2;
      if (b.width > 0 && centre >= axisBox.left - 0.5 && centre <= axisBox.right + 0.5 &&
          b.left >= previous - 0.5)
        bars++;
      previous = b.right;
    });
  }
  document.body.setAttribute('data-overlaps', faults.join('; '));
  document.body.setAttribute('data-ticks', ticks.join(' | '));
  document.body.setAttribute('data-spans', spans.join(' | '));
  document.body.setAttribute('data-bars', String(bars));
})();
</script>)JS";

TEST(ReportOverTime, LabelsStayApartAndLinesSpanTheAxisFromThreeToFiveThousandRuns) {
  const int64_t hour = 3600000, day = 24 * hour;
  struct Case {
    size_t runs;
    int64_t step;
    size_t bars;  // walk-forward bars drawn
    std::string screenshot;
  };
  const std::vector<Case> cases = {
      {3, 30 * day, 0, "report_page_time_3.png"},
      {12, 7 * day, 9, ""},
      {5000, 6 * hour, 600, "report_page_time_5000.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.runs) + " runs");
    TempDir dir;
    // From 2026-01-05 00:00 UTC.
    std::string page = testing::renderPage(testing::overTimeReport(c.runs, 1767571200000, c.step));
    // The screenshot shows the section alone at the top of the window, as it is laid out.
    std::string alone = page;
    alone.insert(alone.find("</head>"),
                 "<style>body > :not(#over-time) { display: none; }</style>");
    std::ofstream(dir.path() / "alone.html") << alone;
    page.insert(page.rfind("</body>"), kMeasureOverTime);
    std::ofstream(dir.path() / "measure.html") << page;

    auto m = chromium(dir, {"--dump-dom", "--window-size=1280,2000"},
                      "file://" + (dir.path() / "measure.html").string());
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(consoleLines(m.err), std::vector<std::string>{});
    std::string body = m.out.substr(m.out.find("<body"));
    EXPECT_EQ(attr(body, "data-overlaps"), "");
    std::cout << "time labels: " << attr(body, "data-ticks") << "\n";
    // Each chart has its labels: the axis is never thinned away.
    std::istringstream charts(attr(body, "data-ticks"));
    size_t withTicks = 0;
    for (std::string chart; std::getline(charts, chart, '|');)
      withTicks += std::count(chart.begin(), chart.end(), ' ') >= 3;
    EXPECT_EQ(withTicks, c.runs > report::kWalkForwardWarmUp ? 3u : 2u);
    // The leaders and the band from the first run to the last; the Spearman line from the
    // second.
    std::istringstream spans(attr(body, "data-spans"));
    size_t lines = 0;
    for (std::string span; std::getline(spans, span, '|');) {
      std::istringstream fields(span);
      std::string chart, kind;
      double share = 0;
      fields >> chart >> kind >> share;
      double least = kind == "spearman" ? 1 - 1.0 / static_cast<double>(c.runs - 1) - 0.002 : 0.998;
      EXPECT_GE(share, least) << span;
      ++lines;
    }
    EXPECT_EQ(lines, 7u) << attr(body, "data-spans");  // five leaders, the band, Spearman
    EXPECT_EQ(attr(body, "data-bars"), std::to_string(c.bars));

    if (c.screenshot.empty()) continue;
    std::filesystem::path png =
        std::filesystem::path(PERPSWEEP_REPORT_SCREENSHOT).replace_filename(c.screenshot);
    std::filesystem::remove(png);
    auto shot = chromium(dir, {"--screenshot=" + png.string(), "--window-size=1280,1500"},
                         "file://" + (dir.path() / "alone.html").string());
    ASSERT_EQ(shot.status, 0) << shot.err;
    EXPECT_EQ(consoleLines(shot.err), std::vector<std::string>{});
    EXPECT_EQ(readFile(png).substr(0, 8), "\x89PNG\r\n\x1a\n") << png;
    std::cout << "screenshot: " << png.string() << "\n";
  }
}

}  // namespace
}  // namespace perpsweep
