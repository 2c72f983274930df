// The fetch loop over instruments, their intervals and their funding, its pacing and its
// accounting.
#include "archive/fetch.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <type_traits>
#include <utility>

#include "archive/funding_page.h"
#include "archive/page.h"
#include "archive/paging.h"
#include "archive/rate.h"

namespace perpsweep::archive {
namespace {

// A refusal that a checked page counts: where the fetch's report adds it up, and how the
// page's line on standard error names it.
template <class Checked, class Totals>
struct Refusal {
  int64_t Checked::*count;
  int64_t Totals::*total;
  const char* named;  // null: counted in the summary only
};

constexpr Refusal<CheckedPage, FetchReport> kBarRefusals[] = {
    {&CheckedPage::malformed, &FetchReport::malformed, "malformed"},
    {&CheckedPage::nonFinite, &FetchReport::nonFinite, nullptr},
    {&CheckedPage::outOfRange, &FetchReport::outOfRange, "outside the requested range"},
    {&CheckedPage::wrongSpacing, &FetchReport::wrongSpacing, "off the bar's spacing"},
    {&CheckedPage::repeated, &FetchReport::repeated, "repeated"},
};

constexpr Refusal<CheckedFunding, FundingReport> kFundingRefusals[] = {
    {&CheckedFunding::malformed, &FundingReport::malformed, "malformed"},
    {&CheckedFunding::nonFinite, &FundingReport::nonFinite, "not finite"},
    {&CheckedFunding::absurd, &FundingReport::absurd, "with a rate above 1 in size"},
    {&CheckedFunding::outOfRange, &FundingReport::outOfRange, "outside the requested range"},
    {&CheckedFunding::repeated, &FundingReport::repeated, "repeated"},
};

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
    const IntervalSpec* iv = nullptr;  // null while the funding history is fetched
  };

  FetchReport finish() {
    r_.candleRate = candles_.rate();
    r_.historyRate = history_.rate();
    if (r_.funding) r_.funding->rate = funding_.rate();
    return std::move(r_);
  }

  // The history being fetched as the progress line, the failures and the refused pages name
  // it: the interval, or "funding".
  std::string tag() const { return at_.iv ? std::string(at_.iv->label) : "funding"; }

  void report() {
    if (!progress_) return;
    FetchProgress p;
    p.instrument = at_.position;
    p.instruments = o_.instruments.size();
    p.inst = at_.inst;
    p.interval = tag();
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

  // A request of the history being fetched failed: the history ends there, the fetch goes on.
  void fail(const Status& error) {
    r_.failures.push_back(at_.inst + " " + tag() + ": " + error.error());
  }
  // The store failed: the fetch stops there.
  bool writeFailed(const Status& error) {
    r_.writeError = error.error();
    return false;
  }

  // Asks for one page through the endpoint's bucket with get(sleeper, onFailedAttempt);
  // rate-limit answers slow the bucket and the page is asked again, up to kRateLimitRounds
  // rounds of attempts.
  template <class Get>
  auto paced(TokenBucket& bucket, int64_t& counter, const Get& get)
      -> decltype(get(std::declval<Sleeper&>(), FailedAttempt())) {
    PacedSleeper paced(sleeper_, bucket);
    Status last;
    for (int round = 0; round < kRateLimitRounds; ++round) {
      bucket.take();
      bool limited = false;
      auto rows = get(paced, [&](const Status& e) {
        ++counter;
        if (e.isRateLimited()) {
          limited = true;
          ++r_.rateLimited;
          bucket.slowDown();
        }
      });
      if (rows.ok()) {
        ++counter;
        return rows;
      }
      last = rows.status();
      if (!limited) break;
    }
    return last;
  }

  Result<std::vector<std::vector<std::string>>> page(const std::string& url, TokenBucket& bucket,
                                                     int64_t& counter) {
    return paced(bucket, counter, [&](Sleeper& s, const FailedAttempt& onFailed) {
      return fetchCandlePage(client_, url, s, onFailed);
    });
  }

  Result<std::vector<FundingText>> fundingPage(std::optional<int64_t> after) {
    const std::string url = fundingHistoryURL(o_.restBase, at_.inst, after, kFundingPageRows);
    auto page = paced(funding_, r_.funding->requests, [&](Sleeper& s, const FailedAttempt& f) {
      return fetchFundingPage(client_, url, s, f);
    });
    if (!page.ok()) return page.status();
    return std::move(page.value().Data);
  }

  // Adds a checked page's refusals to totals and names them on one line of the report's
  // hostile pages; then, unless there is nothing to, stores what the page holds with store.
  // False when the write failed (the fetch stops).
  template <class Checked, class Totals, size_t N>
  bool keep(const Checked& p, Totals& totals, const Refusal<Checked, Totals> (&refusals)[N],
            const std::string& what, bool nothingToStore, const std::function<Status()>& store) {
    std::vector<std::string> faults;
    for (const Refusal<Checked, Totals>& r : refusals) {
      const int64_t n = p.*r.count;
      totals.*r.total += n;
      if (n > 0 && r.named) faults.push_back(std::to_string(n) + " " + r.named);
    }
    if (p.outOfOrder) faults.push_back("rows out of order");
    if (p.stalled) faults.push_back("page does not move back in time");
    if (!faults.empty()) {
      std::string line = at_.inst + " " + tag() + " " + what + ":";
      for (size_t i = 0; i < faults.size(); ++i) line += (i ? ", " : " ") + faults[i];
      r_.hostile.push_back(line);
    }
    if (nothingToStore) return true;
    if (Status st = store(); !st.ok()) return writeFailed(st);
    return true;
  }

  bool write(const CheckedPage& p, const std::string& what) {
    return keep(p, r_, kBarRefusals, what, p.bars.empty() && !p.covered, [&]() -> Status {
      auto counts = store_.writePage(at_.inst, at_.iv->label, p.bars, p.covered);
      if (!counts.ok()) return counts.status();
      r_.added += counts.value().added;
      r_.replaced += counts.value().replaced;
      return Status();
    });
  }

  // With start, where the history begins when the page shows that, kept with it.
  bool writeFunding(const CheckedFunding& p, const std::string& what,
                    std::optional<FundingStart> start) {
    const bool nothing = p.rows.empty() && !p.covered && !start;
    return keep(p, *r_.funding, kFundingRefusals, what, nothing, [&]() -> Status {
      auto added = store_.writeFundingPage(at_.inst, p.rows, p.covered, start);
      if (!added.ok()) return added.status();
      r_.funding->added += added.value();
      return Status();
    });
  }

  // Pages back through each hole, newest first, while done(hole) is false, with
  // pageThrough(hole, pagesLeft, get, write): request(after) asks for a page's rows, and
  // keepPage(page, what) keeps it. The history takes at most cap pages a fetch, `used` of them
  // taken already; a failed request ends it (listed with the failures), and a failed write
  // the fetch (false).
  template <class Request, class PageThrough, class Keep, class Done>
  bool backfill(const std::vector<Span>& holes, int64_t cap, int64_t used, const Request& request,
                const PageThrough& pageThrough, const Keep& keepPage, const Done& done) {
    using Rows = std::decay_t<decltype(request(int64_t{0}).value())>;
    int64_t pagesLeft = cap - used;
    for (const Span& hole : holes) {
      if (done(hole)) break;
      bool kept = true, failed = false, more = false;
      pagesLeft -= pageThrough(
          hole, pagesLeft,
          [&](int64_t after) -> std::optional<Rows> {
            report();
            auto rows = request(after);
            if (rows.ok()) return std::move(rows.value());
            fail(rows.status());
            failed = true;
            return std::nullopt;
          },
          [&](int64_t after, const auto& page) {
            kept = keepPage(page, "history before " + std::to_string(after));
            more = page.nextAfter.has_value();
            return kept;
          });
      if (!kept) return false;
      if (failed) return true;
      if (pagesLeft <= 0) {
        if (more) {
          r_.hostile.push_back(at_.inst + " " + tag() + ": paging stopped after " +
                               std::to_string(cap) + " pages");
        }
        return true;
      }
    }
    return true;
  }

  // The newest funding page, then every span of funding times not yet known complete below
  // it, back to --since (or as far as the exchange keeps them) or to where the history was
  // found to begin by a fetch that asked back as far; false when a write failed.
  bool funding(const std::string& inst) {
    const int64_t now = clock_.wallMs();
    auto newest = fundingPage(std::nullopt);
    if (!newest.ok()) {
      fail(newest.status());
      return true;
    }
    const int64_t asked = o_.since ? *o_.since : fundingHistoryStart(now);
    auto known = store_.fundingStart(inst);
    if (!known.ok()) return writeFailed(known.status());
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
    const CheckedFunding first = checkFundingPage(newest.value(), inst, std::nullopt, now, asked);
    if (!writeFunding(first, "newest page", startOf(first))) return false;
    auto coverage = store_.fundingCoverage(inst);
    if (!coverage.ok()) return writeFailed(coverage.status());
    // Every time below the newest page's oldest row is paged for, also where the exchange's
    // clock runs ahead of this one's and the page proves no span.
    int64_t top = fundingSettledBefore(now);
    if (!first.rows.empty()) top = std::max(top, first.rows.front().FundingTime);
    const int64_t lowest = begins() ? std::max(asked, start->firstTime) : asked;
    return backfill(
        uncoveredSpans(coverage.value(), lowest, top), kMaxFundingPages, 1,
        [&](int64_t after) { return fundingPage(after); },
        [&](const Span& hole, int64_t pagesLeft, const auto& get, const auto& write) {
          return pageBackFunding(inst, hole.to, hole.from, now, pagesLeft, get, write);
        },
        [&](const CheckedFunding& p, const std::string& what) {
          return writeFunding(p, what, startOf(p));
        },
        [&](const Span& hole) { return begins() && hole.to <= start->firstTime; });
  }

  bool series(const std::string& inst, const IntervalSpec& iv) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    auto recent =
        page(candlesURL(o_.restBase, inst, iv.bar, kRecentRows), candles_, r_.candleRequests);
    if (!recent.ok()) {
      fail(recent.status());
      return true;
    }
    if (!write(checkPage(recent.value(), iv.spacingMs, std::nullopt, kMin), "recent window"))
      return false;
    auto coverage = store_.coverage(inst, iv.label);
    if (!coverage.ok()) return writeFailed(coverage.status());
    const std::vector<Span>& spans = coverage.value();
    if (spans.empty()) return true;
    auto stored = store_.storedRange(inst, iv.label);
    if (!stored.ok()) return writeFailed(stored.status());
    // Without a time to reach, history goes back to where the stored bars begin (an oldest
    // bar left unconfirmed included).
    const int64_t first =
        stored.value() ? std::min(stored.value()->from, spans.front().from) : spans.front().from;
    const int64_t lowest = o_.since ? std::min(*o_.since, first) : first;
    return backfill(
        uncoveredSpans(spans, lowest), kMaxHistoryPages, 0,
        [&](int64_t after) {
          return page(historyCandlesURL(o_.restBase, inst, iv.bar, after, kHistoryPageRows),
                      history_, r_.historyRequests);
        },
        [&](const Span& hole, int64_t pagesLeft, const auto& get, const auto& write) {
          return pageBack(hole.to, hole.from, iv.spacingMs, pagesLeft, get, write);
        },
        [&](const CheckedPage& p, const std::string& what) { return write(p, what); },
        [](const Span&) { return false; });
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
