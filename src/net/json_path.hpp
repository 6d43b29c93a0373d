#pragma once
/// Reads service replies by dotted path ("data.act_info.spu_id", "data.list.0.id"); never throws.
//
// A thin layer over nlohmann/json: its json_pointer throws on a missing value and converts
// nothing, and every reply reader here wants the service's lenient reading instead.
//
// A body is parsed once; a body that is not JSON reads as an empty object, so every value in it is
// absent: `code` reads 0, as the service's envelope does when it is missing (what counts as the
// service's own answer is request::Answer's to say).
// Path segments are object keys or, on a list, decimal indexes; the empty path is the value
// itself. A key containing a dot cannot be addressed.
//
// What a getter gives for a value of another type:
//   integer  whole numbers exactly (64-bit ids); a fraction is cut toward zero; a text that is
//            entirely a decimal integer ("-12", "9007199254740993") is parsed, any other text is 0;
//            true 1, false 0; null, lists, objects, and numbers beyond int64 are 0.
//   number   any number as a double; a text that is entirely a decimal number ("12.5", "-3") is
//            parsed, any other text is 0; true 1, false 0; anything else 0.
//   text     a text as it is; an integer in decimal ("123", no exponent); a fraction in the
//            shortest form that reads back the same ("0.1"); true/false; null ""; a list or an
//            object as compact JSON.
//   boolean  true/false as they are; a number is true when not zero; the text "true" is true;
//            anything else is false.
// Absent values read as 0, "", false and the empty list.
//
// Nesting is bounded: a body whose lists and objects nest deeper than kMaxJsonDepth is refused
// whole (it reads as not JSON, with tooDeep() set). Re-serialising, copying and destroying a
// value recurse once per level, so an unbounded reply could end the process on its stack.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace net {

/// The body without the white space around it (space, tab, CR, LF, FF, VT).
std::string_view trim(std::string_view body);

/// The deepest nesting of lists and objects accepted in outside JSON. The service's replies nest
/// fewer than ten levels; 64 leaves room for change and keeps every recursion on a value short.
inline constexpr int kMaxJsonDepth = 64;

/// Parses outside JSON (the trimmed text) within kMaxJsonDepth; never throws. Not JSON, or
/// nested too deep (then `tooDeep` is set when given): a discarded value.
nlohmann::json parseBounded(std::string_view text, bool* tooDeep = nullptr);

/// A parsed reply, or one value inside it. Copies share the parsed document.
class JsonReader {
 public:
  /// An empty object.
  JsonReader();
  /// Parses the trimmed body.
  explicit JsonReader(std::string_view body);

  bool exists(std::string_view path) const;
  std::int64_t integer(std::string_view path) const;
  double number(std::string_view path) const;
  std::string text(std::string_view path) const;
  bool boolean(std::string_view path) const;
  /// The elements of the list at `path`, each a reader; empty when absent or not a list.
  std::vector<JsonReader> list(std::string_view path) const;
  /// The reader of the value at `path` (absent: a reader where everything is absent).
  JsonReader at(std::string_view path) const;

  /// Whether the body was JSON (within the nesting bound).
  bool valid() const { return valid_; }
  /// Whether the body was refused for nesting deeper than kMaxJsonDepth.
  bool tooDeep() const { return tooDeep_; }
  /// The value itself (null for an absent one), for callers that need more than the getters.
  const nlohmann::json& json() const { return node_ ? *node_ : null(); }

 private:
  JsonReader(std::shared_ptr<const nlohmann::json> doc, const nlohmann::json* node, bool valid)
      : doc_(std::move(doc)), node_(node), valid_(valid) {}
  const nlohmann::json* find(std::string_view path) const;
  static const nlohmann::json& null();

  std::shared_ptr<const nlohmann::json> doc_;
  const nlohmann::json* node_ = nullptr;  // inside *doc_; null when absent
  bool valid_ = false;
  bool tooDeep_ = false;
};

}  // namespace net
