// The fetch loop over instruments, their intervals and their funding, its pacing and its
// accounting.
#include "archive/fetch.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "archive/funding_page.h"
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
        funding_(kFundingPer2s / 2 * o.rateShare, clock, sleeper),
        start_(clock.steadyMs()) {}

  FetchReport run() {
    r_.instruments = static_cast<int64_t>(o_.instruments.size());
    if (o_.funding) r_.funding.emplace();
    for (size_t i = 0; i < o_.instruments.size(); ++i) {
      if (o_.funding) {
        at_ = {i + 1, o_.instruments[i], nullptr};
        report();
        if (!funding(o_.instruments[i])) return finish();
      }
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
    if (r_.funding) r_.funding->rate = funding_.rate();
    return std::move(r_);
  }

  void report() {
    if (!progress_) return;
    FetchProgress p;
    p.instrument = at_.position;
    p.instruments = o_.instruments.size();
    p.inst = at_.inst;
    p.interval = at_.iv ? std::string(at_.iv->label) : "funding";
    p.barsStored = r_.added + r_.replaced;
    p.requests = r_.candleRequests + r_.historyRequests + (r_.funding ? r_.funding->requests : 0);
    p.elapsedSeconds = static_cast<double>(clock_.steadyMs() - start_) / 1000;
    // The series being fetched is counted already; during funding none is.
    const int64_t seriesDone = at_.iv ? r_.series - 1 : r_.series;
    const double done =
        static_cast<double>(seriesDone) /
        static_cast<double>(std::max<size_t>(1, o_.instruments.size() * o_.intervals.size()));
    if (done > 0 && p.elapsedSeconds > 0) p.secondsLeft = p.elapsedSeconds * (1 - done) / done;
    progress_->update(p);
  }

  // Asks for one page through the endpoint's bucket with get(sleeper, onFailedAttempt);
  // rate-limit answers slow the bucket and the page is asked again, up to kRateLimitRounds
  // rounds of attempts.
  template <class Get>
  auto paced(TokenBucket& bucket, int64_t& counter, const Get& get)
      -> decltype(get(std::declval<Sleeper&>(), std::function<void(const Status&, int)>())) {
    PacedSleeper paced(sleeper_, bucket);
    Status last;
    for (int round = 0; round < kRateLimitRounds; ++round) {
      bucket.take();
      bool limited = false;
      auto rows = get(paced, [&](const Status& e, int status) {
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

  Result<std::vector<std::vector<std::string>>> page(const std::string& url, TokenBucket& bucket,
                                                     int64_t& counter) {
    return paced(bucket, counter, [&](Sleeper& s, const auto& onFailed) {
      return fetchCandlePage(client_, url, s, onFailed);
    });
  }

  Result<FundingResp> fundingPage(const std::string& url) {
    return paced(funding_, r_.funding->requests, [&](Sleeper& s, const auto& onFailed) {
      return fetchFundingPage(client_, url, s, onFailed);
    });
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

  // Writes a checked funding page, with where the history begins when it shows that; false
  // when the write failed (the fetch stops).
  bool writeFunding(const CheckedFunding& p, const std::string& what,
                    std::optional<FundingStart> start) {
    FundingReport& f = *r_.funding;
    f.malformed += p.malformed;
    f.nonFinite += p.nonFinite;
    f.absurd += p.absurd;
    f.outOfRange += p.outOfRange;
    f.repeated += p.repeated;
    std::vector<std::string> faults;
    auto note = [&](int64_t n, const char* why) {
      if (n > 0) faults.push_back(std::to_string(n) + " " + why);
    };
    note(p.malformed, "malformed");
    note(p.nonFinite, "not finite");
    note(p.absurd, "with a rate above 1 in size");
    note(p.outOfRange, "outside the requested range");
    note(p.repeated, "repeated");
    if (p.outOfOrder) faults.push_back("rows out of order");
    if (p.stalled) faults.push_back("page does not move back in time");
    if (!faults.empty()) {
      std::string line = at_.inst + " funding " + what + ":";
      for (size_t i = 0; i < faults.size(); ++i) line += (i ? ", " : " ") + faults[i];
      r_.hostile.push_back(line);
    }
    if (p.rows.empty() && !p.covered && !start) return true;
    auto added = store_.writeFundingPage(at_.inst, p.rows, p.covered, start);
    if (!added.ok()) {
      r_.writeError = added.error();
      return false;
    }
    f.added += added.value();
    return true;
  }

  // The newest funding page, then every span of funding times not yet known complete below
  // it, back to --since (or as far as the exchange keeps them) or to where the history was
  // found to begin by a fetch that asked back as far; false when a write failed.
  bool funding(const std::string& inst) {
    const int64_t now = clock_.wallMs();
    auto newest = fundingPage(fundingHistoryURL(o_.restBase, inst, std::nullopt));
    if (!newest.ok()) {
      r_.failures.push_back(inst + " funding: " + newest.error());
      return true;
    }
    const int64_t asked = o_.since ? *o_.since : fundingHistoryStart(now);
    auto known = store_.fundingStart(inst);
    if (!known.ok()) {
      r_.writeError = known.error();
      return false;
    }
    std::optional<FundingStart> start = known.value();
    // What a page shows of where the history begins, to keep with it.
    auto startOf = [&](const CheckedFunding& p) -> std::optional<FundingStart> {
      if (!p.historyStart) return std::nullopt;
      start = FundingStart{*p.historyStart, start ? std::min(asked, start->askedFrom) : asked};
      return start;
    };
    // Nothing older than the start is there to ask for, unless this fetch reaches further
    // back than the one that found it.
    auto begins = [&] { return start && asked >= start->askedFrom; };
    const CheckedFunding first =
        checkFundingPage(newest.value().Data, inst, std::nullopt, now, asked);
    if (!writeFunding(first, "newest page", startOf(first))) return false;
    auto coverage = store_.fundingCoverage(inst);
    if (!coverage.ok()) {
      r_.writeError = coverage.error();
      return false;
    }
    // Every time below the newest page's oldest row is paged for, also where the exchange's
    // clock runs ahead of this one's and the page proves no span.
    int64_t top = fundingSettledBefore(now);
    if (!first.rows.empty()) top = std::max(top, first.rows.front().FundingTime);
    const int64_t lowest = begins() ? std::max(asked, start->firstTime) : asked;
    int64_t pagesLeft = kMaxFundingPages - 1;
    for (const Span& hole : uncoveredSpans(coverage.value(), lowest, top)) {
      if (begins() && hole.to <= start->firstTime) break;
      bool ok = true, failed = false, more = false;
      pagesLeft -= pageBackFunding(
          inst, hole.to, hole.from, now, pagesLeft,
          [&](int64_t after) -> std::optional<std::vector<FundingText>> {
            report();
            auto page = fundingPage(fundingHistoryURL(o_.restBase, inst, after));
            if (page.ok()) return std::move(page.value().Data);
            r_.failures.push_back(inst + " funding: " + page.error());
            failed = true;
            return std::nullopt;
          },
          [&](int64_t after, const CheckedFunding& p) {
            ok = writeFunding(p, "history before " + std::to_string(after), startOf(p));
            more = p.nextAfter.has_value();
            return ok;
          });
      if (!ok) return false;
      if (failed) return true;
      if (pagesLeft <= 0) {
        if (more)
          r_.hostile.push_back(inst + " funding: paging stopped after " +
                               std::to_string(kMaxFundingPages) + " pages");
        return true;
      }
    }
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
    auto stored = store_.storedRange(inst, iv.label);
    if (!stored.ok()) {
      r_.writeError = stored.error();
      return false;
    }
    // Without a time to reach, history goes back to where the stored bars begin (an oldest
    // bar left unconfirmed included).
    const int64_t first =
        stored.value() ? std::min(stored.value()->from, spans.front().from) : spans.front().from;
    const int64_t lowest = o_.since ? std::min(*o_.since, first) : first;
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
  TokenBucket candles_, history_, funding_;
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
  std::vector<std::string> why;
  auto note = [&](int64_t n, const char* what) {
    if (n > 0) why.push_back(std::to_string(n) + " " + what);
  };
  // " (1 not finite, 2 malformed)" of the reasons noted since the last, or nothing.
  auto reasons = [&] {
    std::string out;
    for (size_t i = 0; i < why.size(); ++i) out += (i ? ", " : " (") + why[i];
    why.clear();
    return out.empty() ? out : out + ")";
  };
  const int64_t rejected = r.malformed + r.nonFinite + r.outOfRange + r.wrongSpacing;
  std::string s = std::to_string(r.instruments) + " instruments \u00d7 " +
                  std::to_string(intervals) + " intervals: " + std::to_string(r.added) +
                  " bars added, " + std::to_string(r.replaced) + " replaced, " +
                  std::to_string(rejected) + " rejected";
  note(r.nonFinite, "not finite");
  note(r.malformed, "malformed");
  note(r.outOfRange, "out of range");
  note(r.wrongSpacing, "off spacing");
  s += reasons();
  if (r.funding) {
    const FundingReport& f = *r.funding;
    s += "; " + std::to_string(f.added) + " funding rates added, " + std::to_string(f.refused()) +
         " rejected";
    note(f.nonFinite, "not finite");
    note(f.absurd, "above 1 in size");
    note(f.malformed, "malformed");
    note(f.outOfRange, "out of range");
    note(f.repeated, "repeated");
    s += reasons();
  }
  const int64_t requests =
      r.candleRequests + r.historyRequests + (r.funding ? r.funding->requests : 0);
  s += "; " + std::to_string(requests) + " requests";
  if (r.rateLimited > 0) s += " (" + std::to_string(r.rateLimited) + " rate-limited)";
  s += ", " + std::to_string(r.failures.size()) +
       (r.failures.size() == 1 ? " failure" : " failures");
  return s;
}

}  // namespace perpsweep::archive
