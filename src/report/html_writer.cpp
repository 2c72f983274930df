// The element writer of the page: the one place that escapes texts and attribute values.
#include "report/html_writer.h"

#include "report/wording.h"

namespace perpsweep::report {

// Builds a page as one growing string, with a stack of open element names that decides which end
// tag comes next. After open() the start tag is left without its '>', so attr(), coord() and
// flag() can still append to it; text(), newline(), constantMarkup() and a nested open() finish it
// first. close() reads the same pending state to tell an empty element from one with content, and
// finish() closes whatever is still open.
std::string escapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

void HtmlWriter::endStartTag() {
  if (!inStartTag_) return;
  out_ += '>';
  inStartTag_ = false;
}

HtmlWriter& HtmlWriter::open(Constant name) {
  endStartTag();
  out_ += '<';
  out_ += name.text();
  // The stack can hold a view without a copy: a Constant is made at compile time, from characters
  // that live as long as the program.
  open_.push_back(name.text());
  if (name.text() == "svg") ++svgDepth_;
  inStartTag_ = true;
  return *this;
}

HtmlWriter& HtmlWriter::attr(Constant name, std::string_view value) {
  if (!inStartTag_) return *this;  // only right after open()
  out_ += ' ';
  out_ += name.text();
  out_ += "=\"";
  out_ += escapeHtml(value);
  out_ += '"';
  return *this;
}

HtmlWriter& HtmlWriter::coord(Constant name, double value) { return attr(name, fixed(value, 1)); }

HtmlWriter& HtmlWriter::flag(Constant name) {
  if (!inStartTag_) return *this;
  out_ += ' ';
  out_ += name.text();
  return *this;
}

HtmlWriter& HtmlWriter::text(std::string_view s) {
  endStartTag();
  out_ += escapeHtml(s);
  return *this;
}

HtmlWriter& HtmlWriter::close() {
  if (open_.empty()) return *this;
  std::string_view name = open_.back();
  open_.pop_back();
  // Read before the flag is cleared: a start tag still pending here means nothing was written
  // since open().
  bool empty = inStartTag_;
  inStartTag_ = false;
  if (empty && svgDepth_ > 0) {
    out_ += "/>";
  } else if (empty && name == "meta") {
    out_ += '>';
  } else {
    if (empty) out_ += '>';
    out_ += "</";
    out_ += name;
    out_ += '>';
  }
  // Lowered only after the tag is written, so an empty svg element counts as inside SVG itself and
  // ends in "/>".
  if (name == "svg") --svgDepth_;
  return *this;
}

HtmlWriter& HtmlWriter::element(Constant name, std::string_view s) {
  return open(name).text(s).close();
}

HtmlWriter& HtmlWriter::newline() {
  endStartTag();
  out_ += '\n';
  return *this;
}

HtmlWriter& HtmlWriter::constantMarkup(Constant markup) {
  endStartTag();
  out_ += markup.text();
  return *this;
}

std::string HtmlWriter::finish() {
  while (!open_.empty()) close();
  return std::move(out_);
}

}  // namespace perpsweep::report
