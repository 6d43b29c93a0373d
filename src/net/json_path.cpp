#include "net/json_path.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace net {
namespace {

using Json = nlohmann::json;

const std::shared_ptr<const Json>& emptyObject() {
  static const auto doc = std::make_shared<const Json>(Json::object());
  return doc;
}

bool parseIndex(std::string_view segment, std::size_t& index) {
  if (segment.empty()) return false;
  const auto* end = segment.data() + segment.size();
  const auto [ptr, ec] = std::from_chars(segment.data(), end, index);
  return ec == std::errc() && ptr == end;
}

// Entirely a decimal integer within int64: optional '-', then digits; nothing else.
std::int64_t parseInteger(std::string_view s) {
  std::int64_t v = 0;
  const auto* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, v);
  return ec == std::errc() && ptr == end ? v : 0;
}

// Entirely a decimal number: optional '-', digits with an optional fraction; no exponent.
double parseNumber(std::string_view s) {
  double v = 0;
  const auto* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, v, std::chars_format::fixed);
  return ec == std::errc() && ptr == end && std::isfinite(v) ? v : 0;
}

// Whether the lists and objects of `text` nest deeper than the bound. One pass with a counter and
// no memory, stopping at the first byte past the bound: the parser itself keeps a stack entry per
// level (80 MB for 10 MB of brackets) even for what a callback discards. Brackets inside strings
// do not count; anything that is not JSON is left for the parser to refuse.
bool nestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (inString) {
      if (ch == '\\')
        ++i;
      else if (ch == '"')
        inString = false;
      continue;
    }
    switch (ch) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

nlohmann::json parseBounded(std::string_view text, bool* tooDeep) {
  text = trim(text);
  const bool deep = nestsTooDeep(text);
  if (tooDeep != nullptr) *tooDeep = deep;
  if (deep) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::string_view trim(std::string_view body) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = body.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = body.find_last_not_of(space);
  return body.substr(first, last - first + 1);
}

JsonReader::JsonReader() : doc_(emptyObject()), node_(doc_.get()), valid_(false) {}

JsonReader::JsonReader(std::string_view body) {
  auto parsed = parseBounded(body, &tooDeep_);
  if (parsed.is_discarded()) {
    doc_ = emptyObject();
  } else {
    doc_ = std::make_shared<const Json>(std::move(parsed));
    valid_ = true;
  }
  node_ = doc_.get();
}

const Json& JsonReader::null() {
  static const Json value;
  return value;
}

const Json* JsonReader::find(std::string_view path) const {
  const Json* node = node_;
  while (node && !path.empty()) {
    const auto dot = path.find('.');
    const std::string_view segment = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (node->is_object()) {
      const auto it = node->find(segment);
      node = it == node->end() ? nullptr : &*it;
    } else if (node->is_array()) {
      std::size_t index = 0;
      node = parseIndex(segment, index) && index < node->size() ? &(*node)[index] : nullptr;
    } else {
      node = nullptr;
    }
  }
  return node;
}

bool JsonReader::exists(std::string_view path) const {
  return find(path) != nullptr;
}

std::int64_t JsonReader::integer(std::string_view path) const {
  const Json* v = find(path);
  if (!v) return 0;
  switch (v->type()) {
    case Json::value_t::number_integer:
      return v->get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = v->get<std::uint64_t>();
      return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? static_cast<std::int64_t>(u)
                 : 0;
    }
    case Json::value_t::number_float: {
      const double d = v->get<double>();
      // 2^63 is exactly representable; every double below it in magnitude fits.
      constexpr double limit = 9223372036854775808.0;
      return std::isfinite(d) && d > -limit && d < limit ? static_cast<std::int64_t>(d) : 0;
    }
    case Json::value_t::string:
      return parseInteger(v->get_ref<const std::string&>());
    case Json::value_t::boolean:
      return v->get<bool>() ? 1 : 0;
    default:
      return 0;
  }
}

double JsonReader::number(std::string_view path) const {
  const Json* v = find(path);
  if (!v) return 0;
  switch (v->type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v->get<double>();
    case Json::value_t::string:
      return parseNumber(v->get_ref<const std::string&>());
    case Json::value_t::boolean:
      return v->get<bool>() ? 1 : 0;
    default:
      return 0;
  }
}

std::string JsonReader::text(std::string_view path) const {
  const Json* v = find(path);
  if (!v) return {};
  switch (v->type()) {
    case Json::value_t::string:
      return v->get<std::string>();
    case Json::value_t::null:
      return {};
    default:
      // Numbers, booleans, lists and objects: their compact JSON form; invalid UTF-8 inside a
      // text is replaced rather than thrown on.
      return v->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

bool JsonReader::boolean(std::string_view path) const {
  const Json* v = find(path);
  if (!v) return false;
  switch (v->type()) {
    case Json::value_t::boolean:
      return v->get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v->get<double>() != 0;
    case Json::value_t::string:
      return v->get_ref<const std::string&>() == "true";
    default:
      return false;
  }
}

std::vector<JsonReader> JsonReader::list(std::string_view path) const {
  std::vector<JsonReader> items;
  const Json* v = find(path);
  if (!v || !v->is_array()) return items;
  items.reserve(v->size());
  for (const auto& element : *v) items.push_back(JsonReader(doc_, &element, valid_));
  return items;
}

JsonReader JsonReader::at(std::string_view path) const {
  return JsonReader(doc_, find(path), valid_);
}

}  // namespace net
