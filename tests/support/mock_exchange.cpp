// The loopback mock exchange on cpp-httplib: one server thread, every request recorded and
// answered from the newest matching script, else from the synthetic candle and funding
// histories, else from the fixture files.
#include "support/mock_exchange.h"

#include <httplib.h>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

namespace perpsweep::mock {
namespace {

// HTTP header names are case-insensitive, so "content-type" has to find "Content-Type".
bool sameName(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Headers that cpp-httplib adds to a request's header list itself.
bool isServerAnnotation(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string gzipBytes(const std::string& in) {
  z_stream zs{};
  // Window bits of 15 + 16 make zlib write a gzip wrapper instead of its own, which is what
  // Content-Encoding: gzip promises.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream. A buffer of at least that size lets the single
  // Z_FINISH call below complete without a loop, and the string is then cut to the bytes really
  // written.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Returns false when the file cannot be opened and leaves out untouched, so a caller can try
// another source with the same response.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// The path must be equal, but the parameters only need to be contained in the request: extra ones
// are ignored, and a route without parameters takes any request for its path.
bool matches(const Route& route, const Request& req) {
  if (route.path != req.path) return false;
  for (const auto& [k, v] : route.params) {
    auto it = req.params.find(k);
    if (it == req.params.end() || it->second != v) return false;
  }
  return true;
}

// Answers queued for one route. The last response is repeated for good, unless thenFallThrough
// lets the queue run empty and hands later requests to the next source.
struct Script {
  Route route;
  std::deque<Response> responses;
  bool thenFallThrough = false;
};

// ---- Synthetic histories ----

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero, which is one too high for a negative inexact quotient: -1
  // / 60000 gives 0, while the cell holding -1 ms is -1.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A bar size: open times are whole multiples of spacing less offset (Hong Kong time is 8 h
// ahead of UTC; the exchange aligns its day bars there, and the shorter ones alike).
struct BarClock {
  // Zero marks a bar text that barClock did not accept; check it before dividing by it.
  int64_t spacing = 0;
  int64_t offset = 0;
};

// Reads a count, a unit and an optional "utc" suffix: "1H" gives a spacing of 3600000 with the 8 h
// offset, "1Dutc" gives 86400000 with none. Other texts, such as "1mutc" or "01H", give a zero
// spacing.
BarClock barClock(const std::string& bar) {
  constexpr int64_t kMinute = 60000, kHour = 60 * kMinute, kDay = 24 * kHour;
  size_t i = 0;
  int64_t n = 0;
  while (i < bar.size() && i < 4 && bar[i] >= '0' && bar[i] <= '9') n = n * 10 + (bar[i++] - '0');
  // Refuses texts with no digits, a zero or zero-led count, or no unit. The loop stops after four
  // digits, so a fifth one lands in the unit position and is refused below.
  if (i == 0 || n == 0 || bar[0] == '0' || i == bar.size()) return {};
  const char unit = bar[i];
  const std::string rest = bar.substr(i + 1);
  const int64_t ms = unit == 'm' ? kMinute : unit == 'H' ? kHour : unit == 'D' ? kDay : 0;
  if (ms == 0 || !(rest.empty() || (rest == "utc" && unit != 'm'))) return {};
  return BarClock{n * ms, rest.empty() ? 8 * kHour : 0};
}

// Rounds the configured time down to an open time on the bar's own grid. With newestOpenMs 0 and
// "1D", floorDiv(28800000, 86400000) is 0, so the result is -28800000: midnight in Hong Kong,
// 16:00 UTC the day before.
int64_t newestOpen(const HistoryOptions& o, BarClock c) {
  return floorDiv(o.newestOpenMs + c.offset, c.spacing) * c.spacing - c.offset;
}

// Numbers the bars by open time and drops the first gapLength of every gapEvery. With gapEvery 10
// and gapLength 2, bars 20 and 21 are missing and 22 to 29 are present. The position depends on
// time alone, so paging cannot shift a gap.
bool inGap(const HistoryOptions& o, int64_t spacing, int64_t openMs) {
  if (o.gapEvery <= 0) return false;
  int64_t m = floorDiv(openMs, spacing) % o.gapEvery;
  // The remainder of a negative bar number is negative too; adding gapEvery brings it back into 0
  // to gapEvery - 1.
  return (m < 0 ? m + o.gapEvery : m) < o.gapLength;
}

uint64_t mix(uint64_t x) {  // splitmix64's finalizer
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Each part is mixed into the hash of those before it, so the order of the parts matters and
// callers must keep it to get the same series again.
uint64_t hashOf(std::initializer_list<uint64_t> parts) {
  uint64_t h = 0;
  for (uint64_t p : parts) h = mix(h ^ p);
  return h;
}

uint64_t textHash(const std::string& s) {  // FNV-1a
  uint64_t h = 1469598103934665603ull;
  // Reading the bytes as unsigned keeps the hash the same whether or not the platform's char is
  // signed.
  for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
  return h;
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53: the result
// is at least 0 and always below 1.
double unitOf(uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

// A price in cents wandering within 15% of 100.00: smooth value noise over a minute, an
// hour, a day and a month, so a series looks like one and every bar size agrees on it.
int64_t priceCents(uint64_t key, int64_t t) {
  // One layer of noise: scale is the cell width in ms, weight the largest share of the base price
  // it can add or take. The weights sum to 0.152, which keeps the price between about 84.80 and
  // 115.20.
  struct Octave {
    int64_t scale;
    double weight;
  };
  static constexpr Octave kOctaves[] = {
      {60000, 0.002}, {3600000, 0.01}, {86400000, 0.04}, {int64_t{30} * 86400000, 0.1}};
  double level = 1;
  uint64_t i = 0;
  for (const Octave& oc : kOctaves) {
    // Rounding down keeps f within 0 and 1 for times before the epoch as well.
    const int64_t cell = floorDiv(t, oc.scale);
    double f = static_cast<double>(t - cell * oc.scale) / static_cast<double>(oc.scale);
    // Smoothstep has zero slope at both ends, so neighbouring cells join without a kink: 0.5 stays
    // 0.5, 0.25 becomes 0.15625.
    f = f * f * (3 - 2 * f);
    // The value at a cell's right edge is hashed from cell + 1, the same input as the next cell's
    // left edge, which makes the curve continuous.
    const double a = unitOf(hashOf({key, i, static_cast<uint64_t>(cell)}));
    const double b = unitOf(hashOf({key, i, static_cast<uint64_t>(cell + 1)}));
    // The interpolated value from 0 to 1 is stretched to -1 to 1 before weighting, so a layer can
    // move the price either way.
    level += oc.weight * (2 * (a + (b - a) * f) - 1);
    ++i;
  }
  return std::llround(10000 * level);
}

// v / 10^places as a decimal text, for v >= 0.
std::string decimal(int64_t v, int places) {
  // places must be at least 1, because frac has at least one digit and the padding count may not
  // go below zero. For v = 5 and places = 2 the unit is 100 and "5" is padded to "05", giving
  // "0.05".
  int64_t unit = 1;
  for (int i = 0; i < places; ++i) unit *= 10;
  std::string frac = std::to_string(v % unit);
  return std::to_string(v / unit) + "." + std::string(places - frac.size(), '0') + frac;
}

// Builds a row from its arguments alone, with no stored state, so historyPage and historyRow
// produce the same texts for the same bar. The order is open time, open, high, low, close,
// contracts, base volume, quote volume, confirmed flag.
std::vector<std::string> makeRow(const HistoryOptions& o, const std::string& inst,
                                 const std::string& bar, int64_t spacing, int64_t openMs,
                                 bool confirmed) {
  // The price key leaves the bar size out, so all sizes sample one price curve. The second key
  // adds size and open time, so wicks and volume differ from bar to bar.
  const uint64_t key = hashOf({o.seed, textHash(inst)});
  const uint64_t barKey = hashOf({key, textHash(bar), static_cast<uint64_t>(openMs)});
  // A forming bar is a snapshot halfway through: its close, wicks and volume so far.
  const int64_t part = confirmed ? 1 : 2;
  // A confirmed bar closes on the price at the next open time, so adjacent bars meet; a forming
  // one takes the price half a spacing in.
  const int64_t open = priceCents(key, openMs), close = priceCents(key, openMs + spacing / part);
  // Wicks reach further on longer bars.
  const auto reach = static_cast<uint64_t>(5 + 30 * std::sqrt(spacing / 60000.0));
  // reach is 35 for a 1m bar and 237 for a 1H bar, so a confirmed wick adds 0 to 34 or 0 to 236
  // cents. Starting from the larger of open and close keeps high at or above both.
  const int64_t high = std::max(open, close) + static_cast<int64_t>(barKey % reach) / part;
  // On very long bars the wick can exceed the price itself; the floor of one cent keeps low
  // positive, as decimal needs.
  const int64_t low = std::max<int64_t>(
      1, std::min(open, close) - static_cast<int64_t>(mix(barKey) % reach) / part);
  // Gives 1 to 50000 contracts, or up to 25000 for a forming bar. With 1234 contracts and a close
  // of 9876 cents, the quote volume is 12186984 ten-thousandths, written "1218.6984".
  const int64_t contracts = 1 + static_cast<int64_t>(mix(barKey ^ 1) % 50000) / part;
  // A contract is 0.01 of the base currency; the quote volume is in 1/10000s.
  return {std::to_string(openMs), decimal(open, 2),
          decimal(high, 2),       decimal(low, 2),
          decimal(close, 2),      std::to_string(contracts),
          decimal(contracts, 2),  decimal(contracts * close, 4),
          confirmed ? "1" : "0"};
}

// What serveHistories was given, with its lookups prepared.
struct HistorySource {
  // Filled completely by serveHistories and then shared as const, so handlers can read it without
  // holding the lock.
  HistoryOptions o;
  std::set<std::string> instruments;
  // Holds only bar texts that barClock accepted, so a spacing found here is never zero.
  std::map<std::string, BarClock> bars;
  std::string listBody;
};

// The bars of the series in [oldest, newest] opening strictly between before and after,
// newest first: at most limit of them, nearest to after, or with only before, nearest to it.
std::vector<int64_t> pageTimes(const HistoryOptions& o, int64_t spacing, int64_t oldest,
                               int64_t newest, std::optional<int64_t> after,
                               std::optional<int64_t> before, int64_t limit) {
  std::vector<int64_t> out;
  const auto full = [&] { return static_cast<int64_t>(out.size()) >= limit; };
  // With only before, the walk goes upward from the first bar after it, so the limit keeps the
  // oldest matches; the result is reversed to newest first at the end.
  if (before && !after) {
    // Nothing can open after the newest bar. Leaving here also keeps the rounding below from
    // running on a huge before value.
    if (*before >= newest) return out;
    // With oldest 0 and spacing 60, a before of 120 or 130 both start at 180: the bound is
    // exclusive, and a value between bars rounds up.
    int64_t t =
        *before < oldest ? oldest : oldest + (floorDiv(*before - oldest, spacing) + 1) * spacing;
    for (; t <= newest && !full(); t += spacing) {
      // Missing bars do not count toward the limit, so a full page may span more time than limit
      // spacings.
      if (!inGap(o, spacing, t)) out.push_back(t);
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
  // Leaving here also keeps the subtraction of 1 below from overflowing at the smallest integer.
  if (after && *after <= oldest) return out;
  // Subtracting 1 makes the bound exclusive: with oldest 0 and spacing 60, an after of 120 starts
  // at 60, and one of 130 starts at 120.
  int64_t t = !after || *after > newest ? newest
                                        : oldest + floorDiv(*after - 1 - oldest, spacing) * spacing;
  // When both bounds are given, the walk still starts next to after and merely stops at before, so
  // a short limit drops the bars nearest to before.
  for (; t >= oldest && !full() && !(before && t <= *before); t -= spacing) {
    if (!inGap(o, spacing, t)) out.push_back(t);
  }
  return out;
}

// Accepts a text only if all of it is one integer that fits: "", "12x", "+12" and " 12" fail. On
// "12x" out has already been set to 12, so use it only after a true result.
bool parseWhole(const std::string& text, int64_t& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && p == end;
}

// Answers a candles or history-candles request from the histories; false when the request
// is for the fixtures instead.
bool historyPage(const HistorySource& h, const Request& req, bool hasFixtures, Response& out) {
  const bool recent = req.path == kCandlesPath;
  auto param = [&req](const char* k) {
    auto it = req.params.find(k);
    return it == req.params.end() ? std::string() : it->second;
  };
  const std::string inst = param("instId"), bar = param("bar");
  auto clock = h.bars.find(bar);
  if (!h.instruments.count(inst) || clock == h.bars.end() || h.o.barsPerSeries <= 0) {
    // The fixtures hold bodies for the recent candles path only, so an unknown series on the
    // history path gets the error even when fixtures are served.
    if (recent && hasFixtures) return false;
    out.body = envelope("51001", "Instrument ID or bar does not exist", "[]");
    return true;
  }
  // Index 0 is after and index 1 is before; an absent or empty parameter leaves its bound unset.
  std::optional<int64_t> bounds[2];
  const char* names[] = {"after", "before"};
  for (int i = 0; i < 2; ++i) {
    const std::string text = param(names[i]);
    int64_t v = 0;
    if (text.empty()) continue;
    if (!parseWhole(text, v)) {
      out.body = envelope("51000", std::string("Parameter ") + names[i] + " error", "[]");
      return true;
    }
    bounds[i] = v;
  }
  const int64_t maxLimit = recent ? 300 : 100;
  int64_t limit = 100;
  // A limit that is not a number, or is below 1, is an error, whereas one that is too large is
  // quietly lowered: 1000 becomes 300 on the recent path and 100 on the other.
  if (!param("limit").empty() && (!parseWhole(param("limit"), limit) || limit < 1)) {
    out.body = envelope("51000", "Parameter limit error", "[]");
    return true;
  }
  limit = std::min(limit, maxLimit);
  const int64_t spacing = clock->second.spacing;
  const int64_t newest = newestOpen(h.o, clock->second);
  // The recent endpoint reaches back over the newest 1440 bars only.
  const int64_t reach = recent ? std::min<int64_t>(h.o.barsPerSeries, 1440) : h.o.barsPerSeries;
  // Both ends are included, so a reach of 3 bars puts the oldest two spacings before the newest.
  const int64_t oldest = newest - (reach - 1) * spacing;
  std::string rows = "[";
  for (int64_t t : pageTimes(h.o, spacing, oldest, newest, bounds[0], bounds[1], limit)) {
    // Only the newest bar of the series can be still forming.
    const bool confirmed = !(h.o.unconfirmedNewest && t == newest);
    if (rows.size() > 1) rows += ',';
    rows += '[';
    const auto texts = makeRow(h.o, inst, bar, spacing, t, confirmed);
    // Every value goes out as a JSON string. The texts consist of digits and points, so they need
    // no escaping.
    for (size_t i = 0; i < texts.size(); ++i) rows += (i ? ",\"" : "\"") + texts[i] + '"';
    rows += ']';
  }
  out.body = envelope("0", "", rows + "]");
  return true;
}

// Funding times of o's schedule before `below`, newest first, at most limit of them.
std::vector<int64_t> fundingTimesBefore(const HistoryOptions& o, int64_t below, int64_t limit) {
  std::vector<int64_t> out;
  const std::vector<FundingPhase>& phases = o.fundingPhases;
  // Phases must be sorted by fromMs, oldest first. Walking them backwards gives newest-first
  // output and lets the limit stop the search early.
  for (size_t i = phases.size(); i-- > 0 && static_cast<int64_t>(out.size()) < limit;) {
    const FundingPhase& p = phases[i];
    // A phase runs up to, but not including, the start of the next one; the last runs up to below.
    const int64_t end = i + 1 < phases.size() ? std::min(below, phases[i + 1].fromMs) : below;
    // Skips a phase without a usable interval, which would otherwise divide by zero or never
    // advance, and one that begins at or after the end.
    if (p.intervalMs <= 0 || end <= p.fromMs) continue;
    // Funding times are multiples of the interval since the epoch, not counted from fromMs. With
    // an 8 h interval and an end at exactly 16 h, the first time is 8 h, because the end is
    // excluded.
    for (int64_t t = floorDiv(end - 1, p.intervalMs) * p.intervalMs;
         t >= p.fromMs && static_cast<int64_t>(out.size()) < limit; t -= p.intervalMs)
      out.push_back(t);
  }
  return out;
}

// A signed decimal text of v / 10^places.
std::string signedDecimal(int64_t v, int places) {
  // The sign is split off because decimal takes no negative value: -375 with 6 places gives
  // "-0.000375".
  return v < 0 ? "-" + decimal(-v, places) : decimal(v, places);
}

// Derives the event from seed, instrument and time alone, so the served page and fundingEvents
// agree on it.
FundingEvent makeFunding(const HistoryOptions& o, const std::string& inst, int64_t t) {
  const uint64_t key =
      hashOf({o.seed, textHash(inst), textHash("funding"), static_cast<uint64_t>(t)});
  // Rates of a few basis points either way, the settled one a little off the forecast.
  const int64_t forecast = static_cast<int64_t>(key % 1501) - 750;  // millionths
  // One digit finer than the forecast, hence the factor 10: a forecast of 375 millionths settles
  // between 3740 and 3760 ten-millionths, that is "0.0003740" to "0.0003760".
  const int64_t settled = forecast * 10 + static_cast<int64_t>(mix(key) % 21) - 10;
  FundingEvent e;
  e.time = t;
  e.fundingRate = signedDecimal(forecast, 6);
  // The instrument is left out of this hash, so the same funding times lack a realized rate for
  // all instruments. About one time in emptyRealizedEvery is hit, and a value of 1 hits every one.
  const bool unsettled =
      o.emptyRealizedEvery > 0 &&
      hashOf({o.seed, static_cast<uint64_t>(t)}) % static_cast<uint64_t>(o.emptyRealizedEvery) == 0;
  e.realizedRate = unsettled ? "" : signedDecimal(settled, 7);
  e.method = mix(key ^ 2) % 4 == 0 ? "next_period" : "current_period";
  e.formulaType = mix(key ^ 3) % 2 == 0 ? "withRate" : "noRate";
  return e;
}

// Answers a funding history request from the histories.
void fundingPage(const HistorySource& h, const Request& req, Response& out) {
  auto param = [&req](const char* k) {
    auto it = req.params.find(k);
    return it == req.params.end() ? std::string() : it->second;
  };
  const std::string inst = param("instId");
  if (!h.instruments.count(inst)) {
    out.body = envelope("51001", "Instrument ID does not exist", "[]");
    return;
  }
  // The bound is exclusive, so adding 1 keeps an event exactly at newestOpenMs; the largest
  // integer is left alone because adding to it would overflow.
  int64_t below = h.o.newestOpenMs < INT64_MAX ? h.o.newestOpenMs + 1 : INT64_MAX;
  if (!param("after").empty()) {
    int64_t after = 0;
    if (!parseWhole(param("after"), after)) {
      out.body = envelope("51000", "Parameter after error", "[]");
      return;
    }
    // after can only move the bound back, never past the newest time of the history.
    below = std::min(below, after);
  }
  int64_t limit = 100;
  if (!param("limit").empty() && (!parseWhole(param("limit"), limit) || limit < 1)) {
    out.body = envelope("51000", "Parameter limit error", "[]");
    return;
  }
  nlohmann::json rows = nlohmann::json::array();
  for (int64_t t : fundingTimesBefore(h.o, below, std::min<int64_t>(limit, 100))) {
    const FundingEvent e = makeFunding(h.o, inst, t);
    rows.push_back({{"formulaType", e.formulaType},
                    {"fundingRate", e.fundingRate},
                    {"fundingTime", std::to_string(t)},
                    {"instId", inst},
                    {"instType", "SWAP"},
                    {"method", e.method},
                    {"realizedRate", e.realizedRate}});
  }
  out.body = envelope("0", "", rows.dump());
}

}  // namespace

// Gives a test the row that the server would send for one bar, or nothing if the series has no
// such bar. It does not check inst and bar against the lists in o, and it covers the whole series,
// not just the 1440 bars of the recent path.
std::optional<std::vector<std::string>> historyRow(const HistoryOptions& o, const std::string& inst,
                                                   const std::string& bar, int64_t openMs) {
  const BarClock c = barClock(bar);
  if (c.spacing == 0 || o.barsPerSeries <= 0) return std::nullopt;
  const int64_t newest = newestOpen(o, c);
  const int64_t oldest = newest - (o.barsPerSeries - 1) * c.spacing;
  // The time must lie within the series, fall exactly on its grid and not be in a gap.
  if (openMs < oldest || openMs > newest ||
      floorDiv(openMs - oldest, c.spacing) * c.spacing != openMs - oldest ||
      inGap(o, c.spacing, openMs)) {
    return std::nullopt;
  }
  return makeRow(o, inst, bar, c.spacing, openMs, !(o.unconfirmedNewest && openMs == newest));
}

// Returns 0 for a text that barClock does not accept; "4H" gives 14400000.
int64_t barSpacingMs(const std::string& bar) { return barClock(bar).spacing; }

// Returns the events from from to to, both included, oldest first, which is the reverse of the
// served order.
std::vector<FundingEvent> fundingEvents(const HistoryOptions& o, const std::string& inst,
                                        int64_t from, int64_t to) {
  std::vector<FundingEvent> out;
  // Capped at newestOpenMs just as fundingPage does, so no event is expected that the server would
  // not send.
  const int64_t top = std::min(to, o.newestOpenMs);
  // The limit is effectively off: the schedule is collected back to its first phase, and times
  // before from are dropped afterwards.
  std::vector<int64_t> times =
      fundingTimesBefore(o, top < INT64_MAX ? top + 1 : INT64_MAX, INT64_MAX);
  for (auto it = times.rbegin(); it != times.rend(); ++it)
    if (*it >= from) out.push_back(makeFunding(o, inst, *it));
  return out;
}

// Returns the first match. A missing header and an empty one both give "", and hasHeader tells
// them apart.
std::string Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

bool Request::hasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (sameName(h.first, name)) return true;
  }
  return false;
}

// Matches whatever limit, after or before the request carries, since only the listed parameters
// are compared.
Route candlesRoute(const std::string& instId, const std::string& bar) {
  return Route{kCandlesPath, {{"instId", instId}, {"bar", bar}}};
}

// State shared between the test's thread and the request handlers, which cpp-httplib may run on
// several threads at once. mu guards stopping and the members after it; server, port and tls are
// set before the listening thread starts and need no lock.
struct MockExchange::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = -1;
  bool tls = false;

  mutable std::mutex mu;
  // Wakes handlers that are waiting out a scripted delay, so that shutdown need not wait for them.
  std::condition_variable stopped;
  bool stopping = false;
  int64_t busyMicros = 0;  // time spent forming responses, scripted delays left out
  std::vector<Script> scripts;
  std::vector<Request> requests;
  std::string fixtureRoot;
  // Shared ownership lets a request in progress finish with its own source while serveHistories
  // puts a new one in place.
  std::shared_ptr<const HistorySource> histories;
  // Per path (and instrument, for funding): arrival ms within the window.
  std::map<std::string, std::deque<int64_t>> answered;

  // Under mu: whether the histories may answer one more request like req now, counting it.
  // The candle endpoints count their requests together, the funding one by instrument.
  bool admit(const Request& req, const HistoryOptions& o) {
    const std::string& path = req.path;
    const int limit = path == kCandlesPath          ? o.candlesLimitPer2s
                      : path == kHistoryCandlesPath ? o.historyLimitPer2s
                      : path == kFundingPath        ? o.fundingLimitPer2s
                                                    : 0;
    // A limit of zero or less means unlimited, and paths outside the histories get zero.
    if (limit <= 0) return true;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    std::string key = path;
    if (path == kFundingPath) {
      auto it = req.params.find("instId");
      key += "?" + (it == req.params.end() ? std::string() : it->second);
    }
    auto& window = answered[key];
    while (!window.empty() && now - window.front() >= 2000) window.pop_front();
    // A refused request is not added to the window, so retrying does not lengthen the wait. With a
    // limit of 2 and arrivals at 0 and 500 ms, one at 1900 is refused, and one at 2000 passes
    // because the first has expired.
    if (window.size() >= static_cast<size_t>(limit)) return false;
    window.push_back(now);
    return true;
  }

  // Picks the answer for req under mu: the newest script with a response left.
  bool pick(const Request& req, Response& out) {
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
      // A script that has run empty is passed over, which gives older scripts for the same route
      // their turn again.
      if (!matches(it->route, req) || it->responses.empty()) continue;
      out = it->responses.front();
      // Responses A and B are served as A, B, B and so on; with thenFallThrough they are served as
      // A, B, and then the script no longer answers.
      if (it->responses.size() > 1 || it->thenFallThrough) it->responses.pop_front();
      return true;
    }
    return false;
  }

  Response fromFixtures(const Request& req, const std::string& root) {
    Response r;
    auto param = [&req](const char* k) {
      auto it = req.params.find(k);
      return it == req.params.end() ? std::string() : it->second;
    };
    if (!root.empty() && req.path == kInstrumentsPath && param("instType") == "SWAP" &&
        readFile(root + "/okx/instruments-swap.json", r.body)) {
      return r;
    }
    if (!root.empty() && req.path == kCandlesPath) {
      std::string inst = param("instId"), bar = param("bar");
      // instId and bar come from the request and become part of a file path, so separators and
      // ".." are refused to keep the lookup inside the candles directory.
      bool safe = inst.find('/') == std::string::npos && bar.find('/') == std::string::npos &&
                  inst.find("..") == std::string::npos && bar.find("..") == std::string::npos;
      if (safe && readFile(root + "/okx/candles/" + inst + "/" + bar + ".json", r.body)) {
        trimToLimit(r.body, param("limit"));
        return r;
      }
      // A candles request without a file gets the exchange's error envelope, while an unknown path
      // gets the 404 below, which names the target to show what the client asked for.
      r.body = envelope("51001", "Instrument ID or bar does not exist", "[]");
      return r;
    }
    r.status = 404;
    r.body = envelope("404", "mock exchange: no route for " + req.target, "[]");
    return r;
  }

  // Answers from the histories, or returns false for the fixtures to answer.
  static bool fromHistories(const HistorySource& h, const Request& req, const std::string& root,
                            Response& r) {
    if (req.path == kInstrumentsPath) {
      auto it = req.params.find("instType");
      std::string listed;
      // The instruments fixture wins over the synthetic list whenever it can be read. The text
      // read here only proves that; fromFixtures reads the file again for the answer.
      if (it == req.params.end() || it->second != "SWAP" ||
          (!root.empty() && readFile(root + "/okx/instruments-swap.json", listed))) {
        return false;
      }
      r.body = h.listBody;
      return true;
    }
    if (req.path == kFundingPath) {
      fundingPage(h, req, r);
      return true;
    }
    if (req.path != kCandlesPath && req.path != kHistoryCandlesPath) return false;
    return historyPage(h, req, !root.empty(), r);
  }

  // Keeps the first `limit` rows of a candles body, as the exchange does.
  static void trimToLimit(std::string& body, const std::string& limitText) {
    char* end = nullptr;
    long limit = std::strtol(limitText.c_str(), &end, 10);
    // An absent, malformed or negative limit leaves the body whole.
    if (limitText.empty() || *end != '\0' || limit < 0) return;
    // The ordered variant keeps the keys in file order when dumped again, and the last argument
    // turns a parse error into a discarded value instead of an exception.
    auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.contains("data") || !doc["data"].is_array()) return;
    auto& rows = doc["data"];
    if (rows.size() <= static_cast<size_t>(limit)) return;
    // Rows are stored newest first, so cutting the tail removes the oldest bars.
    rows.erase(rows.begin() + limit, rows.end());
    body = doc.dump();
  }

  // Records the request and picks its source under the lock, then forms the answer outside it, so
  // that slow pages and scripted delays do not hold up other requests.
  void handle(const httplib::Request& hreq, httplib::Response& hres) {
    const auto began = std::chrono::steady_clock::now();
    Request req;
    req.method = hreq.method;
    req.target = hreq.target;
    req.path = hreq.path;
    req.remotePort = hreq.remote_port;
    req.receivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    // When a query parameter is repeated, its last value wins.
    for (const auto& [k, v] : hreq.params) req.params[k] = v;
    for (const auto& [k, v] : hreq.headers) {
      if (!isServerAnnotation(k)) req.headers.emplace_back(k, v);
    }
    Response r;
    std::string root;
    std::shared_ptr<const HistorySource> source;
    bool scripted, refused = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before an answer is chosen, so requests refused with 429 or answered with 404 are
      // counted too.
      requests.push_back(req);
      scripted = pick(req, r);
      root = fixtureRoot;
      // A scripted answer bypasses the rate limit and does not use up any of it.
      if (!scripted && histories) {
        source = histories;
        refused = !admit(req, source->o);
      }
    }
    if (refused) {
      r = Response(429, envelope("50011", "Too Many Requests", "[]"));
    } else if (!scripted && !(source && fromHistories(*source, req, root, r))) {
      r = fromFixtures(req, root);
    }
    if (r.delayMs > 0) {
      std::unique_lock<std::mutex> lock(mu);
      // Waiting releases mu, so other requests go on meanwhile. The predicate also covers a stop
      // that was signalled before the wait began.
      stopped.wait_for(lock, std::chrono::milliseconds(r.delayMs), [this] { return stopping; });
    }
    hres.status = r.status;
    for (const auto& [k, v] : r.headers) hres.set_header(k, v);
    if (!r.location.empty()) hres.set_header("Location", r.location);
    if (r.gzip) {
      // The script alone decides on compression; the client's Accept-Encoding is not consulted.
      hres.set_header("Content-Encoding", "gzip");
      hres.set_content(gzipBytes(r.body), r.contentType);
    } else {
      hres.set_content(r.body, r.contentType);
    }
    const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
    std::lock_guard<std::mutex> lock(mu);
    // Delays are in milliseconds and the counter in microseconds, hence the factor 1000.
    busyMicros += spent.count() - (r.delayMs > 0 ? r.delayMs * 1000 : 0);
  }

  void start(int wantPort) {
    // This hook runs before routing and reports the request as handled, so any path and method
    // reaches handle without a registered route.
    server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
      // cpp-httplib would compress a JSON or text body itself when the client offers gzip;
      // the script decides instead. The request is cpp-httplib's own non-const object.
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      return httplib::Server::HandlerResponse::Handled;
    });
    // Like a real exchange, keep one connection for many requests.
    server->set_keep_alive_max_count(1000);
    // The head and the body go out in two writes; with Nagle's algorithm the body would wait
    // for the client's delayed acknowledgement of the head, about 40 ms on every request after
    // the first on a kept connection, which paging through long histories cannot afford.
    server->set_tcp_nodelay(true);
    // Port 0 asks for any free port. Binding happens here, not on the new thread, so port() is
    // already known when the constructor returns.
    if (wantPort == 0) {
      port = server->bind_to_any_port("127.0.0.1");
    } else {
      port = server->bind_to_port("127.0.0.1", wantPort) ? wantPort : -1;
    }
    // If binding failed, no thread is started and listening() returns false.
    if (port <= 0) return;
    thread = std::thread([this] { server->listen_after_bind(); });
  }
};

// A port that cannot be bound raises no exception here; check listening() before using the server.
MockExchange::MockExchange(int port) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  impl_->start(port);
}

MockExchange::MockExchange(int port, const Tls& tls) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::SSLServer>(tls.certFile.c_str(), tls.keyFile.c_str());
  impl_->tls = true;
  // The server is not valid when the certificate or key could not be loaded; the port then stays
  // -1.
  if (impl_->server->is_valid()) impl_->start(port);
}

MockExchange::~MockExchange() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Set under the lock so that a handler cannot check the flag, miss the notification and then
    // sleep through its whole delay.
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  // Stopping makes listen_after_bind return, which the join relies on. The join must come before
  // impl_ is destroyed, because the thread still uses the server.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool MockExchange::listening() const { return impl_->port > 0; }

int64_t MockExchange::busyMicros() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->busyMicros;
}
int MockExchange::port() const { return impl_->port; }

std::string MockExchange::base() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void MockExchange::serveFixtures(const std::string& root) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fixtureRoot = root;
}

// Replaces the earlier histories as a whole. Everything is built before the lock is taken, so
// requests see either the old source or the complete new one.
void MockExchange::serveHistories(const HistoryOptions& o) {
  auto h = std::make_shared<HistorySource>();
  h->o = o;
  h->instruments.insert(o.instruments.begin(), o.instruments.end());
  for (const std::string& bar : o.bars) {
    // A bar text that barClock rejects is left out, so requests for it are treated as an unknown
    // bar.
    if (BarClock c = barClock(bar); c.spacing > 0) h->bars[bar] = c;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& id : o.instruments) {
    list.push_back({{"instId", id},
                    {"instType", "SWAP"},
                    {"state", "live"},
                    {"settleCcy", "USDT"},
                    {"ctType", "linear"},
                    {"ctVal", "0.01"}});
  }
  h->listBody = envelope("0", "", list.dump());
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->histories = std::move(h);
  // Requests counted against the previous histories must not use up the new limits.
  impl_->answered.clear();
}

void MockExchange::script(const Route& route, std::vector<Response> responses,
                          bool thenFallThrough) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Appended last and searched from the back, so a new script overrides older ones for the same
  // requests.
  impl_->scripts.push_back(
      Script{route, std::deque<Response>(responses.begin(), responses.end()), thenFallThrough});
}

std::vector<Request> MockExchange::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

// Filters the copy returned by requests(), which takes the lock itself; locking here as well would
// deadlock, since the mutex is not recursive.
std::vector<Request> MockExchange::requests(const Route& route) const {
  std::vector<Request> out;
  for (const Request& r : requests()) {
    if (matches(route, r)) out.push_back(r);
  }
  return out;
}

int64_t MockExchange::requestCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return std::count_if(impl_->requests.begin(), impl_->requests.end(),
                       [&path](const Request& r) { return r.path == path; });
}

// Clears scripts, recorded requests and rate windows. The fixture root, the histories and the busy
// time stay as they are.
void MockExchange::reset() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts.clear();
  impl_->requests.clear();
  impl_->answered.clear();
}

// dataJson is inserted as raw text, without parsing, so it must already be valid JSON. An empty
// text leaves the data field out altogether.
std::string envelope(const std::string& code, const std::string& msg, const std::string& dataJson) {
  nlohmann::json head = {{"code", code}, {"msg", msg}};
  std::string out = head.dump();  // {"code":..,"msg":..}
  if (dataJson.empty()) return out;
  // Drops the closing brace to make room: {"code":"0","msg":""} with "[]" becomes
  // {"code":"0","msg":"","data":[]}.
  out.pop_back();
  return out + ",\"data\":" + dataJson + "}";
}

// Writes rising candles, newest first. With count 2, startMs 0 and stepMs 60000, the first row
// opens at 60000 and closes at 101, the second opens at 0 and closes at 100. A count of zero gives
// "[]".
std::string candleRows(int count, int64_t startMs, int64_t stepMs) {
  std::string out = "[";
  for (int i = count - 1; i >= 0; --i) {
    int64_t t = startMs + i * stepMs;
    double close = 100.0 + i;
    out += "[\"" + std::to_string(t) + "\",\"" + std::to_string(close - 0.5) + "\",\"" +
           std::to_string(close + 1) + "\",\"" + std::to_string(close - 1) + "\",\"" +
           std::to_string(close) + "\",\"12.5\",\"1250\",\"125000\",\"1\"]";
    if (i > 0) out += ",";
  }
  return out + "]";
}

}  // namespace perpsweep::mock
