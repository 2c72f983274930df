// Writing JSON text: floats in their shortest exact form, texts with the HTML-safe
// escapes, and a small object builder for the compact and indented layouts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/common.h"

namespace perpsweep {

// Appends the shortest decimal that reads back to x: plain notation for 0 and
// 1e-6 <= |x| < 1e21, exponent notation otherwise. Returns false (appending nothing)
// for NaN and infinities, which JSON cannot hold.
bool appendJsonFloat(std::string& out, double x);

// The most characters appendJsonFloat writes for one number.
inline constexpr size_t kJsonFloatMax = 32;

// Writes what appendJsonFloat appends at p, which has room for kJsonFloatMax characters,
// and returns the end; nullptr, writing nothing, for NaN and infinities.
char* writeJsonFloat(char* p, double x);

// Appends x in decimal.
void appendJsonInt(std::string& out, int64_t x);

// Appends s as a quoted JSON text: \" \\ \n \r \t \b \f, other control bytes as \u00xx,
// < > & and U+2028/U+2029 as \u escapes, each byte outside valid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// Builds one JSON object, compact (no whitespace) or indented by two spaces.
// Remembers whether any float was not finite, in which case the text must not be used.
class JsonObject {
 public:
  explicit JsonObject(bool indented = false);
  JsonObject& str(std::string_view key, std::string_view value);
  JsonObject& num(std::string_view key, double value);
  JsonObject& integer(std::string_view key, int64_t value);
  JsonObject& boolean(std::string_view key, bool value);
  // Opens a nested object under key; members go into it until endObject().
  JsonObject& beginObject(std::string_view key);
  JsonObject& endObject();
  // Closes the outermost object and returns the text; finite() tells if it is valid.
  std::string finish();
  bool finite() const { return finite_; }

 private:
  void key(std::string_view k);
  void newline();
  std::string out_;
  bool indented_;
  bool finite_ = true;
  int depth_ = 1;
  bool first_ = true;
};

}  // namespace perpsweep
