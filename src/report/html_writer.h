// Writing HTML with inline SVG element by element. Every text and every attribute value
// goes through escapeHtml here, so no caller decides about escaping; element and attribute
// names and the few pieces of markup written as they are (the page's own style sheet and
// script) can only be compile-time constants.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace perpsweep::report {

// s with & < > " ' as character references: safe as text and inside a quoted attribute.
std::string escapeHtml(std::string_view s);

// A name or a piece of markup fixed when the program is compiled; a text from the input
// cannot become one.
class Constant {
 public:
  consteval Constant(const char* s) : text_(s) {}  // NOLINT: implicit on purpose
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class HtmlWriter {
 public:
  // Starts element `name`; attr() calls until its content or its end add attributes.
  HtmlWriter& open(Constant name);
  // An attribute of the element just started, its value escaped.
  HtmlWriter& attr(Constant name, std::string_view value);
  // An attribute holding a length or coordinate, with one decimal.
  HtmlWriter& coord(Constant name, double value);
  // An attribute without a value, such as `open`.
  HtmlWriter& flag(Constant name);
  // Text content, escaped.
  HtmlWriter& text(std::string_view s);
  // Ends the innermost open element: <x/> for an empty SVG element, nothing more for an
  // HTML void element (meta), else </x>.
  HtmlWriter& close();
  // <name>text</name>, the text escaped.
  HtmlWriter& element(Constant name, std::string_view text);
  // A line feed between elements, for whoever reads the page's source.
  HtmlWriter& newline();
  // Markup written as it is: only the page's own constants (doctype, style sheet, script).
  HtmlWriter& constantMarkup(Constant markup);
  // The page; every element must have been closed.
  std::string finish();

 private:
  void endStartTag();
  std::string out_;
  std::vector<std::string_view> open_;  // names of the open elements, innermost last
  bool inStartTag_ = false;
  int svgDepth_ = 0;
};

}  // namespace perpsweep::report
