// The spans known complete, of each candle series (table coverage) and of each swap's
// funding times (table funding_coverage): kept merged, so that a span touching or
// overlapping stored ones replaces them with their union.
#include <algorithm>
#include <limits>

#include "archive/store_impl.h"
#include "common/grid.h"

namespace perpsweep::archive {

namespace {

// Binds the key of table (instrument, and bar when it has one) from ?1 on.
void bindKey(Statement& s, const SpanTable& table, std::string_view inst, std::string_view bar) {
  // The funding query that reads spans has no ?2, so binding bar there would be an index error
  // that step() reports.
  s.bindText(1, inst);
  if (table.keys == 2) s.bindText(2, bar);
}

// Appends span to ascending spans, merging it with the last where they touch or overlap.
void appendMerged(std::vector<Span>& spans, Span span) {
  // Spans are half-open, so equal ends touch: [0, 10) then [10, 20) gives [0, 20). The max keeps a
  // longer last span whole: [0, 50) then [10, 20) stays [0, 50).
  if (!spans.empty() && span.from <= spans.back().to)
    spans.back().to = std::max(spans.back().to, span.to);
  else
    spans.push_back(span);
}

// spans (ascending, apart) less [t, t + spacing) for each t of times (ascending).
std::vector<Span> without(const std::vector<Span>& spans, const std::vector<int64_t>& times,
                          int64_t spacing) {
  // With spacing 60, the span [0, 300) and times 120 and 180, the first time emits [0, 120) and
  // leaves rest as [180, 300); the second starts where rest does, emits nothing and leaves [240,
  // 300).
  std::vector<Span> out;
  size_t next = 0;
  for (Span rest : spans) {
    while (next < times.size() && times[next] < rest.to) {
      const int64_t from = times[next++];
      // The end stops at the largest int64_t, since signed overflow is undefined.
      const int64_t to = from > std::numeric_limits<int64_t>::max() - spacing
                             ? std::numeric_limits<int64_t>::max()
                             : from + spacing;
      if (to <= rest.from) continue;
      if (from > rest.from) out.push_back(Span{rest.from, from});
      rest.from = to;
      if (rest.from >= rest.to) break;
    }
    if (rest.from < rest.to) out.push_back(rest);
  }
  return out;
}

}  // namespace

Status Store::Impl::badSpan(const std::string& spans) const {
  return Status::Error(path + ": " + spans +
                       " holds a span that is not a pair of integers, from before to");
}

Result<std::vector<Span>> Store::Impl::readSpans(const SpanTable& table, std::string_view inst,
                                                 std::string_view bar, const std::string& spans) {
  auto q = prepare(table.read);
  if (!q.ok()) return Status::Error(q.error());
  Statement& t = q.value();
  bindKey(t, table, inst, bar);
  std::vector<Span> out;
  for (;;) {
    auto row = t.step();
    if (!row.ok()) return Status::Error(row.error());
    if (!row.value()) break;
    // Types are checked first because SQLite would convert a text or a real when it is read as an
    // integer. An empty or reversed span is refused too.
    if (t.type(0) != SQLITE_INTEGER || t.type(1) != SQLITE_INTEGER || t.integer(0) >= t.integer(1))
      return badSpan(spans);
    // Stored spans are kept merged; merging again on reading costs nothing.
    appendMerged(out, Span{t.integer(0), t.integer(1)});
  }
  return out;
}

// Gathers the stored spans that meet the new one, deletes them and inserts the union: [10, 20)
// between stored [0, 10) and [20, 30) leaves [0, 30). No transaction is opened here, so the caller
// must hold one and roll back on failure, as writeFundingPage does; otherwise a failed insert
// would lose the deleted spans.
Status Store::Impl::mergeSpan(const SpanTable& table, std::string_view inst, std::string_view bar,
                              const std::string& spans, Span span) {
  auto touching = prepare(table.touching);
  auto drop = prepare(table.drop);
  auto put = prepare(table.put);
  if (!touching.ok()) return Status::Error(touching.error());
  if (!drop.ok()) return Status::Error(drop.error());
  if (!put.ok()) return Status::Error(put.error());
  const int from = table.keys + 1, to = table.keys + 2;
  Span merged = span;
  // Both take the range of span itself, not the growing union, so what is deleted is what was
  // merged. One pass is enough while the stored spans lie apart: none of them touches another that
  // the query left out.
  for (Statement* s : {&touching.value(), &drop.value()}) {
    bindKey(*s, table, inst, bar);
    s->bindInt(from, span.from);
    s->bindInt(to, span.to);
  }
  Statement& t = touching.value();
  for (;;) {
    auto row = t.step();
    if (!row.ok()) return Status::Error(row.error());
    if (!row.value()) break;
    if (t.type(0) != SQLITE_INTEGER || t.type(1) != SQLITE_INTEGER) return badSpan(spans);
    merged.from = std::min(merged.from, t.integer(0));
    merged.to = std::max(merged.to, t.integer(1));
  }
  t.reset();
  if (Status s = drop.value().run(); !s.ok()) return s;
  Statement& p = put.value();
  bindKey(p, table, inst, bar);
  p.bindInt(from, merged.from);
  p.bindInt(to, merged.to);
  return p.run();
}

// A candle stored with confirmed = 0 does not count as complete, so its interval is cut out of the
// stored spans before they are returned.
Result<std::vector<Span>> Store::coverage(std::string_view inst, std::string_view bar) {
  Impl& s = *impl_;
  auto spans = s.readSpans(kCandleSpans, inst, bar, "coverage of " + seriesName(inst, bar));
  if (!spans.ok() || spans.value().empty()) return spans;
  auto q = s.keptQuery(
      "SELECT open_time FROM candles WHERE inst_id = ?1 AND bar = ?2 AND confirmed = 0 "
      "ORDER BY open_time");
  if (!q.ok()) return Status::Error(q.error());
  Statement& t = q.value();
  t.bindText(1, inst);
  t.bindText(2, bar);
  std::vector<int64_t> unconfirmed;
  for (;;) {
    auto row = t.step();
    if (!row.ok()) return Status::Error(row.error());
    if (!row.value()) break;
    if (t.type(0) != SQLITE_INTEGER) return s.badTime(inst, bar);
    unconfirmed.push_back(t.integer(0));
  }
  if (unconfirmed.empty()) return spans;
  // For a bar that findInterval does not know, the cut shrinks to [t, t + 1), the open time alone.
  const IntervalSpec* iv = findInterval(bar);
  return without(spans.value(), unconfirmed, iv ? iv->spacingMs : 1);
}

Result<std::vector<Span>> Store::fundingCoverage(std::string_view inst) {
  if (impl_->version < 2) return std::vector<Span>();
  return impl_->readSpans(kFundingSpans, inst, {}, "funding coverage of " + std::string(inst));
}

Result<std::vector<Span>> mergedFundingCoverage(const std::vector<Store*>& stores,
                                                std::string_view inst) {
  std::vector<Span> all;
  for (Store* store : stores) {
    auto spans = store->fundingCoverage(inst);
    if (!spans.ok()) return Status::Error(spans.error());
    all.insert(all.end(), spans.value().begin(), spans.value().end());
  }
  // appendMerged compares with the last span only, so the stores' lists must first be put in one
  // ascending order.
  std::sort(all.begin(), all.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  std::vector<Span> out;
  for (const Span& s : all) appendMerged(out, s);
  return out;
}

}  // namespace perpsweep::archive
