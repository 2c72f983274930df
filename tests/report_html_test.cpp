// The HTML page of perpsweep-report opened in real headless Chromium: the rendered
// heatmap cells, the leaderboard after its script sorted it, the chart's lines, no
// console errors, nothing loaded from outside the page, and a screenshot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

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

}  // namespace
}  // namespace perpsweep
