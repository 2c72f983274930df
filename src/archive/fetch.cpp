// The fetch loop over instruments and intervals, its pacing and its accounting.
#include "archive/fetch.h"

#include <algorithm>
#include <limits>

#include "archive/page.h"
#include "archive/rate.h"

namespace perpsweep::archive {
namespace {

// A rate-limit answer: HTTP 429, or the exchange's code 50011 in the envelope.
bool rateLimited(const Status& error, int httpStatus) {
  return httpStatus == 429 || error.error().find("okx code=50011") != std::string::npos;
}

// The pause between attempts, then a token of the endpoint's bucket: every attempt is paced.
class PacedSleeper : public Sleeper {
 public:
  PacedSleeper(Sleeper& inner, TokenBucket& bucket) : inner_(inner), bucket_(bucket) {}
  void sleepMs(int64_t ms) override {
    inner_.sleepMs(ms);
    bucket_.take();
  }

 private:
  Sleeper& inner_;
  TokenBucket& bucket_;
};

class Fetcher {
 public:
  Fetcher(Store& store, HttpClient& client, Clock& clock, Sleeper& sleeper, const FetchOptions& o,
          ProgressSink* progress)
      : store_(store),
        client_(client),
        clock_(clock),
        sleeper_(sleeper),
        o_(o),
        progress_(progress),
        candles_(kCandlesPer2s / 2 * o.rateShare, clock, sleeper),
        history_(kHistoryPer2s / 2 * o.rateShare, clock, sleeper),
        start_(clock.steadyMs()) {}

  FetchReport run() {
    r_.instruments = static_cast<int64_t>(o_.instruments.size());
    for (size_t i = 0; i < o_.instruments.size(); ++i) {
      for (const IntervalSpec* iv : o_.intervals) {
        at_ = {i + 1, o_.instruments[i], iv};
        ++r_.series;
        report();
        if (!series(o_.instruments[i], *iv)) return finish();
      }
    }
    return finish();
  }

 private:
  struct Where {
    size_t position = 0;
    std::string inst;
    const IntervalSpec* iv = nullptr;
  };

  FetchReport finish() {
    r_.candleRate = candles_.rate();
    r_.historyRate = history_.rate();
    return std::move(r_);
  }

  void report() {
    if (!progress_) return;
    FetchProgress p;
    p.instrument = at_.position;
    p.instruments = o_.instruments.size();
    p.inst = at_.inst;
    p.interval = at_.iv ? std::string(at_.iv->label) : "";
    p.barsStored = r_.added + r_.replaced;
    p.requests = r_.candleRequests + r_.historyRequests;
    p.elapsedSeconds = static_cast<double>(clock_.steadyMs() - start_) / 1000;
    const double done =
        static_cast<double>(r_.series - 1) /
        static_cast<double>(std::max<size_t>(1, o_.instruments.size() * o_.intervals.size()));
    if (done > 0 && p.elapsedSeconds > 0) p.secondsLeft = p.elapsedSeconds * (1 - done) / done;
    progress_->update(p);
  }

  // Fetches one page through the endpoint's bucket; rate-limit answers slow the bucket and
  // the page is asked again, up to kRateLimitRounds rounds of attempts.
  Result<std::vector<std::vector<std::string>>> page(const std::string& url, TokenBucket& bucket,
                                                     int64_t& counter) {
    PacedSleeper paced(sleeper_, bucket);
    Status last;
    for (int round = 0; round < kRateLimitRounds; ++round) {
      bucket.take();
      bool limited = false;
      auto rows = fetchCandlePage(client_, url, paced, [&](const Status& e, int status) {
        ++counter;
        if (rateLimited(e, status)) {
          limited = true;
          ++r_.rateLimited;
          bucket.slowDown();
        }
      });
      if (rows.ok()) {
        ++counter;
        return rows;
      }
      last = Status::Error(rows.error());
      if (!limited) break;
    }
    return last;
  }

  // Writes a checked page; false when the write failed (the fetch stops).
  bool write(const CheckedPage& p, const std::string& what) {
    r_.malformed += p.malformed;
    r_.nonFinite += p.nonFinite;
    r_.outOfRange += p.outOfRange;
    r_.wrongSpacing += p.wrongSpacing;
    r_.repeated += p.repeated;
    std::vector<std::string> faults;
    auto note = [&](int64_t n, const char* why) {
      if (n > 0) faults.push_back(std::to_string(n) + " " + why);
    };
    note(p.malformed, "malformed");
    note(p.outOfRange, "outside the requested range");
    note(p.wrongSpacing, "off the bar's spacing");
    note(p.repeated, "repeated");
    if (p.outOfOrder) faults.push_back("rows out of order");
    if (p.stalled) faults.push_back("page does not move back in time");
    if (!faults.empty()) {
      std::string line = at_.inst + " " + std::string(at_.iv->label) + " " + what + ":";
      for (size_t i = 0; i < faults.size(); ++i) line += (i ? ", " : " ") + faults[i];
      r_.hostile.push_back(line);
    }
    if (p.bars.empty() && !p.covered) return true;
    auto counts = store_.writePage(at_.inst, at_.iv->label, p.bars, p.covered);
    if (!counts.ok()) {
      r_.writeError = counts.error();
      return false;
    }
    r_.added += counts.value().added;
    r_.replaced += counts.value().replaced;
    return true;
  }

  bool series(const std::string& inst, const IntervalSpec& iv) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    auto recent =
        page(candlesURL(o_.restBase, inst, iv.bar, kRecentRows), candles_, r_.candleRequests);
    if (!recent.ok()) {
      r_.failures.push_back(inst + " " + std::string(iv.label) + ": " + recent.error());
      return true;
    }
    if (!write(checkPage(recent.value(), iv.spacingMs, std::nullopt, kMin), "recent window"))
      return false;
    auto coverage = store_.coverage(inst, iv.label);
    if (!coverage.ok()) {
      r_.writeError = coverage.error();
      return false;
    }
    const std::vector<Span>& spans = coverage.value();
    if (spans.empty()) return true;
    // Without a time to reach, history goes back to where the stored bars begin.
    const int64_t lowest = o_.since ? std::min(*o_.since, spans.front().from) : spans.front().from;
    for (const Span& hole : missingSpans(spans, lowest)) {
      bool ok = true, failed = false;
      pageBack(
          hole.to, hole.from, iv.spacingMs,
          [&](int64_t after) -> std::optional<std::vector<std::vector<std::string>>> {
            report();
            auto rows = page(historyCandlesURL(o_.restBase, inst, iv.bar, after, kHistoryPageRows),
                             history_, r_.historyRequests);
            if (rows.ok()) return std::move(rows.value());
            r_.failures.push_back(inst + " " + std::string(iv.label) + ": " + rows.error());
            failed = true;
            return std::nullopt;
          },
          [&](int64_t after, const CheckedPage& p) {
            ok = write(p, "history before " + std::to_string(after));
            return ok;
          });
      if (!ok) return false;
      if (failed) return true;
    }
    return true;
  }

  Store& store_;
  HttpClient& client_;
  Clock& clock_;
  Sleeper& sleeper_;
  const FetchOptions& o_;
  ProgressSink* progress_;
  TokenBucket candles_, history_;
  int64_t start_;
  FetchReport r_;
  Where at_;
};

}  // namespace

FetchReport runFetch(Store& store, HttpClient& client, Clock& clock, Sleeper& sleeper,
                     const FetchOptions& options, ProgressSink* progress) {
  return Fetcher(store, client, clock, sleeper, options, progress).run();
}

std::string summaryLine(const FetchReport& r, size_t intervals) {
  const int64_t rejected = r.malformed + r.nonFinite + r.outOfRange + r.wrongSpacing;
  std::string s = std::to_string(r.instruments) + " instruments \u00d7 " +
                  std::to_string(intervals) + " intervals: " + std::to_string(r.added) +
                  " bars added, " + std::to_string(r.replaced) + " replaced, " +
                  std::to_string(rejected) + " rejected";
  std::vector<std::string> why;
  auto note = [&](int64_t n, const char* what) {
    if (n > 0) why.push_back(std::to_string(n) + " " + what);
  };
  note(r.nonFinite, "not finite");
  note(r.malformed, "malformed");
  note(r.outOfRange, "out of range");
  note(r.wrongSpacing, "off spacing");
  if (!why.empty()) {
    s += " (";
    for (size_t i = 0; i < why.size(); ++i) s += (i ? ", " : "") + why[i];
    s += ")";
  }
  s += "; " + std::to_string(r.candleRequests + r.historyRequests) + " requests";
  if (r.rateLimited > 0) s += " (" + std::to_string(r.rateLimited) + " rate-limited)";
  s += ", " + std::to_string(r.failures.size()) +
       (r.failures.size() == 1 ? " failure" : " failures");
  return s;
}

}  // namespace perpsweep::archive
