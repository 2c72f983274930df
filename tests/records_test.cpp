// The JSON text of the output records: number forms, escapes, key order, layouts, and
// reading them back (also as perpsweep-report reads a file).
#include "records/records.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/json_writer.h"
#include "support/process.h"
#include "support/walk.h"

namespace perpsweep {
namespace {

using testing::resultRow;

// For finite values only: a refused number fails the calling test. The text is returned so that
// cases can compare it directly.
std::string floatText(double x) {
  std::string s;
  EXPECT_TRUE(appendJsonFloat(s, x));
  return s;
}

TEST(JsonFloat, ShortestFormInPlainOrExponentNotation) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain notation holds from 1e-6 up to, but not including, 1e21; outside that range an exponent
  // is used, with a plus sign when it is positive and no padding zeros. Negative zero keeps its
  // sign. Digits are the fewest that read back to the same double, so 0.1 + 0.2 needs seventeen
  // while 0.3 needs one.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {40, "40"},
      {12, "12"},
      {0.05, "0.05"},
      {0.1, "0.1"},
      {0.15, "0.15"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {3.4000000000000004, "3.4000000000000004"},
      {-3.2, "-3.2"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e-8, "-2.5e-8"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e22, "1.2345e+22"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.6667, "0.6667"},
      {102806.1, "102806.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(floatText(c.in), c.want) << c.want;
}

// The rounded figures the simulator writes (to 2 and 4 places) take a short path; its text
// must be the shortest plain form that reads back, as std::to_chars finds it, also for the
// doubles right beside them and at the magnitudes where the short path stops.
TEST(JsonFloat, RoundedFiguresAreTheShortestPlainForm) {
  std::vector<double> xs;
  // Every multiple of 0.0001 from -30 to 30, the range where four-place figures are densest.
  for (int64_t k = -300000; k <= 300000; ++k) xs.push_back(static_cast<double>(k) / 10000);
  // A xorshift generator with a fixed start, so that every run tests the same numbers and a
  // failure can be repeated.
  uint64_t r = 88172645463325252ull;
  for (int i = 0; i < 200000; ++i) {
    r ^= r << 13;
    r ^= r >> 7;
    r ^= r << 17;
    // The shift leaves 53 random bits, which ldexp turns into a fraction from 0 up to 1 without
    // rounding. The power then runs from 10^-3 to 10^12 as i goes round, so small and large
    // magnitudes get equal shares.
    const double v = std::ldexp(static_cast<double>(r >> 11), -53) * std::pow(10.0, i % 16 - 3);
    xs.push_back(round2(v));
    xs.push_back(-round4(v));
    // The doubles right beside a rounded figure need many more digits. A short path that took them
    // for the rounded figure would write a text that reads back as another number.
    xs.push_back(std::nextafter(round2(v), 0.0));
    xs.push_back(std::nextafter(round4(v), 1e300));
  }
  // Each edge is tried together with its neighbours on both sides, since a limit that is off by
  // one comparison shows up just there.
  for (double edge : {1e11, 1e11 - 0.0001, 99999999999.9999, 1e15, 1e-4, 0.00015, 4.5e11})
    for (double x : {edge, std::nextafter(edge, 0.0), std::nextafter(edge, 1e300)}) xs.push_back(x);
  int wrong = 0;
  for (double x : xs) {
    // Zero and values that need an exponent are skipped, because the fixed format below would not
    // be the expected text for them.
    if (!(std::fabs(x) >= 1e-6 && std::fabs(x) < 1e21)) continue;  // plain notation only
    char buf[400];
    // Fixed format without a precision gives the shortest digits that read back, which is the form
    // wanted here.
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    const std::string want(buf, res.ptr);
    // The counter goes up at every mismatch, but only the first five are printed, so a broken path
    // does not flood the log with hundreds of thousands of lines.
    if (floatText(x) != want && ++wrong <= 5)
      ADD_FAILURE() << want << " written as " << floatText(x);
  }
  EXPECT_EQ(wrong, 0);
}

TEST(JsonFloat, NonFiniteIsRefused) {
  std::string s;
  EXPECT_FALSE(appendJsonFloat(s, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(appendJsonFloat(s, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(appendJsonFloat(s, -std::numeric_limits<double>::infinity()));
  // The three refusals share one string, and none may leave a partial number in it.
  EXPECT_EQ(s, "");
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"<html>&amp;", R"("\u003chtml\u003e\u0026amp;")"},
      {"https://x/y?instId=A&bar=1m", R"("https://x/y?instId=A\u0026bar=1m")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // truncated sequence: each byte replaced
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string s;
    appendJsonString(s, c.in);
    EXPECT_EQ(s, c.want) << c.want;
  }
}

TEST(Records, ResultAndFailureRows) {
  EXPECT_EQ(*encodeRow(resultRow()),
            R"({"run_at":"2025-03-07T14:05:09+08:00","host":"node-7","provider":"okx_public",)"
            R"("inst_id":"BTC-USDT-SWAP","interval":"1h","strategy":"strategy1_refined",)"
            R"("threshold":0.1,"candles":300,"metrics":{"trades":3,"wins":2,"losses":1,)"
            R"("win_rate":0.6667,"realized_roi_pct":11.7,"max_drawdown_pct":3.2}})");
  // Fields left unset are still written, as empty texts and zeros, and the metrics object stays
  // complete. The "error" key comes last and appears only on a failure: the result row above has
  // none.
  Row f;
  f.RunAt = "2025-03-07T06:05:09Z";
  f.InstID = "ETH-USDT-SWAP";
  f.Interval = "5m";
  f.Error = "http 503 <html>";
  EXPECT_EQ(*encodeRow(f),
            R"({"run_at":"2025-03-07T06:05:09Z","host":"","provider":"okx_public",)"
            R"("inst_id":"ETH-USDT-SWAP","interval":"5m","strategy":"","threshold":0,"candles":0,)"
            R"("metrics":{"trades":0,"wins":0,"losses":0,"win_rate":0,"realized_roi_pct":0,)"
            R"("max_drawdown_pct":0},"error":"http 503 \u003chtml\u003e"})");
}

TEST(Records, TradeKeysInOrder) {
  Trade t;
  t.RunAt = "R";
  t.Host = "H";
  t.Provider = "okx_public";
  t.InstID = "BTC-USDT-SWAP";
  t.Interval = "3m";
  t.Strategy = "strategy2_baseline";
  t.Threshold = 0.05;
  t.Side = "SHORT";
  t.EntryTime = 1553882400000;
  t.EntryIndex = 40;
  t.ExitTime = 1553882580000;
  t.ExitIndex = 41;
  t.HoldBars = 1;
  t.EntryPrice = 4051.12345678;
  t.ExitPrice = 3970.1;
  t.EntryRSI = 71.2345;
  t.EntryHist = -0.000012;
  // Exactly at the limit of plain notation, so it is written as -0.000001 and not as -1e-6.
  t.EntrySlope = -1e-6;
  t.Confidence = 0.4251;
  t.MFE = 14.95;
  t.MAE = -0.0;
  t.RealizedROI = 14.95;
  t.TPHits = 3;
  t.ExitReason = "tp_full";
  // The keys keep a fixed order of their own: both times come before both indexes, whatever the
  // order in which the fields are set above.
  EXPECT_EQ(*encodeTrade(t),
            R"({"run_at":"R","host":"H","provider":"okx_public","inst_id":"BTC-USDT-SWAP",)"
            R"("interval":"3m","strategy":"strategy2_baseline","threshold":0.05,"side":"SHORT",)"
            R"("entry_time":1553882400000,"exit_time":1553882580000,"entry_index":40,)"
            R"("exit_index":41,"hold_bars":1,"entry_price":4051.12345678,"exit_price":3970.1,)"
            R"("entry_rsi":71.2345,"entry_hist":-0.000012,"entry_hist_slope":-0.000001,)"
            R"("confidence":0.4251,"mfe_roi_pct":14.95,"mae_roi_pct":-0,"realized_roi_pct":14.95,)"
            R"("tp_hits":3,"exit_reason":"tp_full"})");
}

TEST(Records, SummaryIsIndentedAndNonFiniteIsRefused) {
  Summary s;
  s.RunAt = "2025-03-07T06:05:09Z";
  s.Host = "h";
  s.Shard = -1;
  s.Shards = 3;
  s.Output = "sweep.jsonl";
  s.RealizedROI = -12.5;
  // Unlike rows and trades, which are written on one line, a summary has one key per line,
  // indented by two spaces, and no newline after the closing brace.
  EXPECT_EQ(*encodeSummary(s), R"({
  "run_at": "2025-03-07T06:05:09Z",
  "host": "h",
  "shard": -1,
  "shards": 3,
  "symbols": 0,
  "combos": 0,
  "failed": 0,
  "trades": 0,
  "wins": 0,
  "losses": 0,
  "realized_roi_pct": -12.5,
  "output": "sweep.jsonl"
})");
  // JSON has no form for NaN or infinity, so one such figure refuses the whole record and no text
  // comes back. The row below shows the same for a figure inside its metrics.
  s.RealizedROI = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(encodeSummary(s).has_value());
  Row r = resultRow();
  r.Metrics.RealizedROI = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(encodeRow(r).has_value());
}

// What the sweep writes, the report reads back field for field: every record through
// encode and decode comes back equal, its text byte for byte.
TEST(Records, DecodeReadsBackWhatEncodeWrote) {
  Row failure;
  failure.RunAt = "2025-03-07T06:05:09Z";
  failure.InstID = "ETH-USDT-SWAP";
  failure.Interval = "5m";
  // Mixes characters that are escaped on writing with one that stays raw, so that reading has to
  // undo each kind.
  failure.Error = "http 503 <html>\x1b\n\u2028é";
  for (const Row& r : {resultRow(), failure}) {
    const std::string text = *encodeRow(r);
    Result<Row> back = decodeRow(text);
    ASSERT_TRUE(back.ok()) << back.error();
    // Encoding the decoded record again and comparing the texts covers every field that is
    // written, without naming them one by one.
    EXPECT_EQ(*encodeRow(back.value()), text);
  }
  Trade t;
  t.RunAt = "R";
  t.Strategy = "strategy2_baseline";
  t.Threshold = 0.05;
  // The extremes of int64 do not survive a detour through a double, which holds whole numbers
  // exactly only up to 2^53. The two prices are the smallest and the largest positive double.
  t.EntryTime = INT64_MIN;
  t.ExitTime = INT64_MAX;
  t.EntryPrice = 5e-324;
  t.ExitPrice = 1.7976931348623157e308;
  t.MAE = -0.0;
  t.TPHits = 3;
  Result<Trade> tb = decodeTrade(*encodeTrade(t));
  ASSERT_TRUE(tb.ok()) << tb.error();
  EXPECT_EQ(*encodeTrade(tb.value()), *encodeTrade(t));
  EXPECT_EQ(tb.value().EntryTime, INT64_MIN);
  // -0.0 == 0.0 is true, so comparing the values would not notice a lost sign.
  EXPECT_TRUE(std::signbit(tb.value().MAE));
  Summary s;
  s.RunAt = "x";
  s.Shard = -1;
  s.RealizedROI = -213.07;
  s.Output = "out/sweep.jsonl";
  Result<Summary> sb = decodeSummary(*encodeSummary(s));
  ASSERT_TRUE(sb.ok()) << sb.error();
  EXPECT_EQ(*encodeSummary(sb.value()), *encodeSummary(s));
}

// The figures net of costs follow each record's own keys, are written only when there, and
// read back as one group: all of its keys or none.
TEST(Records, CostKeysFollowTheOthersAsOneGroup) {
  Row r = resultRow();
  // The values stand in the order in which the keys are written: net, fees, slippage, wins and
  // drawdown.
  r.Metrics.Net = NetMetrics{10.9, 0.6, 0.2, 2, 3.25};
  const std::string row = *encodeRow(r);
  // The two closing braces at the end of the expected text show that the group sits inside
  // "metrics" and ends it.
  EXPECT_NE(row.find(R"("max_drawdown_pct":3.2,"net_roi_pct":10.9,"fees_roi_pct":0.6,)"
                     R"("slippage_roi_pct":0.2,"net_wins":2,"net_max_drawdown_pct":3.25}})"),
            std::string::npos)
      << row;
  Trade t;
  t.ExitReason = "stop_loss";
  t.Costs = TradeCosts{-10.35, 0.3, 0.05};
  const std::string trade = *encodeTrade(t);
  // Without costs "exit_reason" is the last key of a trade; the group comes after it.
  EXPECT_TRUE(trade.ends_with(R"("exit_reason":"stop_loss","net_roi_pct":-10.35,)"
                              R"("fees_roi_pct":0.3,"slippage_roi_pct":0.05})"))
      << trade;
  Summary s;
  // The summary's group holds the rates in basis points besides the totals, so a reader can see
  // which costs were assumed.
  s.Costs = SummaryCosts{-1.5, 2, 0.5, 5, 2, 2};
  const std::string summary = *encodeSummary(s);
  EXPECT_TRUE(
      summary.ends_with("\"output\": \"\",\n  \"net_roi_pct\": -1.5,\n"
                        "  \"fees_roi_pct\": 2,\n  \"slippage_roi_pct\": 0.5,\n"
                        "  \"taker_fee_bp\": 5,\n  \"maker_fee_bp\": 2,\n"
                        "  \"slippage_bp\": 2\n}"))
      << summary;

  Result<Row> rb = decodeRow(row);
  ASSERT_TRUE(rb.ok()) << rb.error();
  ASSERT_TRUE(rb.value().Metrics.Net.has_value());
  EXPECT_EQ(rb.value().Metrics.Net->NetWins, 2);
  EXPECT_EQ(*encodeRow(rb.value()), row);
  Result<Trade> tb = decodeTrade(trade);
  ASSERT_TRUE(tb.ok()) << tb.error();
  EXPECT_EQ(*encodeTrade(tb.value()), trade);
  Result<Summary> sb = decodeSummary(summary);
  ASSERT_TRUE(sb.ok()) << sb.error();
  EXPECT_EQ(*encodeSummary(sb.value()), summary);
  // Without them, a record reads as gross.
  EXPECT_FALSE(decodeRow(*encodeRow(resultRow())).value().Metrics.Net.has_value());
  EXPECT_FALSE(decodeTrade(*encodeTrade(Trade{})).value().Costs.has_value());

  // Renaming a key turns it into an unknown one, which leaves the rest of the group in place. The
  // record must then be refused for the missing key and not be read as one without costs. An
  // absent key would make replace throw, so a misspelt case cannot pass unnoticed.
  auto renamed = [](std::string text, const std::string& key) {
    text.replace(text.find("\"" + key + "\""), key.size() + 2, "\"x" + key + "\"");
    return text;
  };
  EXPECT_EQ(decodeRow(renamed(row, "net_wins")).error(), R"(missing key "metrics.net_wins")");
  EXPECT_EQ(decodeTrade(renamed(trade, "fees_roi_pct")).error(), R"(missing key "fees_roi_pct")");
  std::string wrongType = row;
  // The same digits in quotes: a number given as text is not converted.
  wrongType.replace(wrongType.find("10.9"), 4, "\"10.9\"");
  EXPECT_EQ(decodeRow(wrongType).error(), R"("metrics.net_roi_pct" is not a number)");
  // Outside "metrics" the keys are not the row's.
  Result<Row> outside = decodeRow(encodeRow(resultRow())->insert(1, R"("net_roi_pct":1,)"));
  // The key was inserted right after the opening brace, at the top level. There it is unknown and
  // ignored, so it neither sets the group nor counts as an incomplete one.
  ASSERT_TRUE(outside.ok()) << outside.error();
  EXPECT_FALSE(outside.value().Metrics.Net.has_value());
}

// Funding follows the figures net of costs as a group of its own, its flag a JSON boolean.
TEST(Records, FundingKeysFollowTheCostsWithAFlag) {
  Row r = resultRow();
  r.Metrics.Net = NetMetrics{10.9, 0.6, 0.2, 2, 3.25};
  // A count of trades whose funding is unknown stands beside the sum, while a single trade carries
  // a flag for the same thing.
  r.Metrics.Funding = FundingMetrics{-0.15, 1};
  const std::string row = *encodeRow(r);
  EXPECT_TRUE(row.ends_with(R"("net_max_drawdown_pct":3.25,"funding_roi_pct":-0.15,)"
                            R"("funding_unknown_trades":1}})"))
      << row;
  Trade t;
  t.Costs = TradeCosts{1, 0.35, 0.1};
  t.Funding = TradeFunding{0.05, true};
  const std::string trade = *encodeTrade(t);
  EXPECT_TRUE(trade.ends_with(R"("slippage_roi_pct":0.1,"funding_roi_pct":0.05,)"
                              R"("funding_unknown":true})"))
      << trade;
  Summary s;
  s.Costs = SummaryCosts{-1.5, 2, 0.5, 5, 2, 2};
  s.Funding = FundingMetrics{3.25, 7};
  const std::string summary = *encodeSummary(s);
  EXPECT_TRUE(
      summary.ends_with("\"slippage_bp\": 2,\n  \"funding_roi_pct\": 3.25,\n"
                        "  \"funding_unknown_trades\": 7\n}"))
      << summary;
  Result<Row> rb = decodeRow(row);
  Result<Trade> tb = decodeTrade(trade);
  Result<Summary> sb = decodeSummary(summary);
  // Fatal, because value() is taken from all three below.
  ASSERT_TRUE(rb.ok() && tb.ok() && sb.ok());
  EXPECT_EQ(*encodeRow(rb.value()), row);
  EXPECT_EQ(*encodeTrade(tb.value()), trade);
  EXPECT_EQ(*encodeSummary(sb.value()), summary);
  EXPECT_TRUE(tb.value().Funding->Unknown);
  std::string quoted = trade;
  // A 1 in place of true must be refused: numbers do not stand for booleans.
  quoted.replace(quoted.find("true"), 4, "1");
  EXPECT_EQ(decodeTrade(quoted).error(), R"("funding_unknown" is not true or false)");
}

TEST(Records, DecodeSaysWhatIsWrong) {
  const std::string row = *encodeRow(resultRow());
  // Renames one key and keeps everything else, so the error must name exactly that key. The search
  // includes the colon, so it finds a key and not a text value that happens to be equal.
  auto without = [&](const std::string& key) {
    std::string t = row;
    size_t at = t.find("\"" + key + "\":");
    t.replace(at, key.size() + 2, "\"x" + key + "\"");
    return t;
  };
  struct Case {
    std::string text, error;
  };
  // Most type cases drop the row's closing brace and append a second copy of a key with a wrong
  // value. As the later copy counts, the error comes from it although the first was good. The
  // integer 9223372036854775808 is one more than int64 can hold and is refused instead of
  // wrapping.
  const std::vector<Case> rows = {
      {"", "empty line"},
      {" \t", "empty line"},
      {"[1]", "not a JSON object"},
      {"{\"a\":1} x", "not JSON: "},
      {without("host"), "missing key \"host\""},
      {without("wins"), "missing key \"metrics.wins\""},
      {without("metrics"), "missing key \"metrics\""},
      {R"({"exit_time":1})", "a trade line, not a sweep row (trade files go after --trades)"},
      {row.substr(0, row.size() - 1) + R"(,"threshold":"0.1"})", "\"threshold\" is not a number"},
      {row.substr(0, row.size() - 1) + R"(,"candles":1.5})", "\"candles\" is not an integer"},
      {row.substr(0, row.size() - 1) + R"(,"candles":9223372036854775808})",
       "\"candles\" is not an integer"},
      {row.substr(0, row.size() - 1) + R"(,"metrics":[]})", "\"metrics\" is not an object"},
      {row.substr(0, row.size() - 1) + R"(,"error":5})", "\"error\" is not a text"},
  };
  for (const Case& c : rows) {
    Result<Row> r = decodeRow(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Only the beginning is compared, because "not JSON: " is followed by the parser's own words.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.text;
  }
  // A later duplicate wins, unknown keys and deeper values are ignored.
  Result<Row> r = decodeRow(row.substr(0, row.size() - 1) +
                            R"(,"candles":7,"extra":{"a":[{"b":1}]},"metrics":{"trades":0,)"
                            R"("wins":0,"losses":0,"win_rate":0,"realized_roi_pct":1,)"
                            R"("max_drawdown_pct":0,"deep":{"x":[1]}}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().Candles, 7);
  // The later "metrics" is the one that counts, so the figure is 1 and no longer the 11.7 of the
  // first.
  EXPECT_EQ(r.value().Metrics.RealizedROI, 1);
  EXPECT_EQ(decodeTrade(row).error(), "a sweep row, not a trade line");
}

// Nested keys are read only inside their object: a top-level key spelled "metrics.wins" is
// an unknown key like any other, and a later "metrics" replaces the earlier one whole.
TEST(Records, NestedKeysAreReadOnlyInsideTheirObject) {
  const std::string row = *encodeRow(resultRow());
  // The row without its closing brace, ready for one more key at the top level. head, below, ends
  // just before "metrics" instead, so that a case can put its own object there or leave it out.
  const std::string open = row.substr(0, row.size() - 1) + ",";
  const std::string head = row.substr(0, row.find(R"("metrics")"));
  const std::string metrics = R"({"trades":3,"wins":2,"losses":1,"win_rate":0.6667,)"
                              R"("realized_roi_pct":11.7,"max_drawdown_pct":3.2})";
  // A complete set of figures under dotted names. A reader that joined paths with dots and did not
  // track the depth would take it for a full metrics object.
  const std::string dotted = R"("metrics.trades":3,"metrics.wins":2,"metrics.losses":1,)"
                             R"("metrics.win_rate":0.6667,"metrics.realized_roi_pct":11.7,)"
                             R"("metrics.max_drawdown_pct":3.2)";
  struct Case {
    std::string text;
    std::string error;  // empty: read, with the realized ROI of `metrics`
  };
  // The first two cases put a dotted key after and before the real object, so neither order may
  // let it change the figure. The others lack complete metrics in the right place: the object is
  // empty, absent, emptied by a later copy, stored under "x", or one level too deep. Each must
  // report what is missing.
  const std::vector<Case> rows = {
      {open + R"("metrics.realized_roi_pct":-50})", ""},
      {head + R"("metrics.realized_roi_pct":-50,"metrics":)" + metrics + "}", ""},
      {head + R"("metrics":{},)" + dotted + "}", R"(missing key "metrics.trades")"},
      {head + dotted + "}", R"(missing key "metrics")"},
      {open + R"("metrics":{}})", R"(missing key "metrics.trades")"},
      {head + R"("x":)" + metrics + R"(,"metrics":{}})", R"(missing key "metrics.trades")"},
      {head + R"("metrics":{"metrics":)" + metrics + "}}", R"(missing key "metrics.trades")"},
  };
  for (const Case& c : rows) {
    Result<Row> r = decodeRow(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(r.value().Metrics.RealizedROI, 11.7) << c.text;
    } else {
      // A row that was read by mistake shows up as "read" against the expected error, so error()
      // is not called on a success.
      EXPECT_EQ(r.ok() ? "read" : r.error(), c.error) << c.text;
    }
  }
  // A flat record's keys count only at the top level.
  std::string trade = *encodeTrade(Trade{});
  // The real value moves to "y", and "exit_time" is left only inside the object "x". The 11 is the
  // length of the key with its quotes.
  trade.replace(trade.find(R"("exit_time")"), 11, R"("x":{"exit_time":0},"y")");
  EXPECT_EQ(decodeTrade(trade).error(), R"(missing key "exit_time")");
  std::string summary = *encodeSummary(Summary{});
  summary.replace(summary.find(R"("output")"), 8, R"("x": {"output": ""}, "y")");
  EXPECT_EQ(decodeSummary(summary).error(), R"(missing key "output")");
}

// perpsweep-report on a sweep file whose lines carry dotted top-level keys: the first line
// counts with its own metrics, the second, whose metrics object is empty, is skipped.
TEST(RecordsInTheReport, DottedTopLevelKeysAreNotTheMetrics) {
  const std::string head =
      R"({"run_at":"2025-03-07T14:05:09+08:00","host":"node-7","provider":"okx_public",)"
      R"("inst_id":"BTC-USDT-SWAP","interval":"1h","strategy":"strategy1_baseline",)"
      R"("threshold":0.2,"candles":300,)";
  const std::string withShadow =
      head + R"("metrics":{"trades":3,"wins":2,"losses":1,"win_rate":0.6667,)"
             R"("realized_roi_pct":6.99,"max_drawdown_pct":10},"metrics.realized_roi_pct":-50})";
  std::string onlyDotted = head +
                           R"("metrics":{},"metrics.trades":3,"metrics.wins":2,)"
                           R"("metrics.losses":1,"metrics.win_rate":0.6667,)"
                           R"("metrics.realized_roi_pct":6.99,"metrics.max_drawdown_pct":10})";
  // Another instrument, so that the second line, if it were counted, would show in the instrument
  // count below.
  onlyDotted.replace(onlyDotted.find("BTC"), 3, "ETH");
  testing::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the report is started.
  std::ofstream(dir.path() / "sweep.jsonl") << withShadow << "\n" << onlyDotted << "\n";
  testing::ProcessResult r =
      testing::runProcess(PERPSWEEP_REPORT_BIN, "perpsweep-report",
                          {"sweep.jsonl", "--json", "board.json"}, dir.path());
  // A skipped line makes the exit status 1, yet the board is still written from the lines that
  // could be read.
  EXPECT_EQ(r.status, 1) << r.err;
  // The message starts with the file name as it was given, which is relative because the process
  // runs inside the temporary directory, followed by the number of the line.
  EXPECT_EQ(r.err,
            "sweep.jsonl:2: missing key \"metrics.trades\"\n"
            "perpsweep-report: 1 input line skipped\n");
  nlohmann::json board = nlohmann::json::parse(testing::readFile(dir.path() / "board.json"));
  ASSERT_EQ(board["leaderboard"].size(), 1u);
  EXPECT_EQ(board["leaderboard"][0]["instruments"], 1);
  // The first line's own figure. The -50 beside its metrics has changed nothing, and the second
  // line has added nothing.
  EXPECT_EQ(board["leaderboard"][0]["total_roi_pct"], 6.99);
}

}  // namespace
}  // namespace perpsweep
