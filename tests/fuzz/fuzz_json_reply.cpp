// Service replies through the JSON path reader: any body, read the way the reply handlers read
// it, never crashes and never recurses past the nesting bound. The same body logged as a text
// and redacted stays one valid JSON record; cut to a bound, it shows nothing that redacting it
// whole hides. With a known value (the input's first line), the record read back holds it
// nowhere, cut or not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logger/redact.hpp"
#include "net/json_path.hpp"

namespace {

void readAll(const net::JsonReader& r, int depth) {
  if (depth > 3) return;
  for (const char* path : {"code", "message", "data", "data.mid", "data.list.0.id", "data.uname",
                           "data.item_list", "data.collect_list.collect_infos"}) {
    (void)r.exists(path);
    (void)r.integer(path);
    (void)r.number(path);
    (void)r.boolean(path);
    (void)r.text(path);
  }
  for (const auto& item : r.list("data.list")) readAll(item, depth + 1);
  for (const auto& item : r.list("")) readAll(item, depth + 1);
  readAll(r.at("data"), depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const net::JsonReader reader(body);
  if (reader.tooDeep() && reader.valid()) __builtin_trap();
  readAll(reader, 0);

  const std::string record = nlohmann::json{{"msg", "reply"}, {"response", std::string(body)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string redacted = logger::detail::redactCredentials(record);
  if (nlohmann::json::parse(redacted, nullptr, false).is_discarded()) __builtin_trap();

  // A small bound, so that short inputs are cut too. The body may hold the marker's own text,
  // so the cut is told by the exact marker at the end, never by searching for it.
  constexpr std::size_t kBound = 64;
  const std::string whole = logger::detail::redactCredentials(body);
  const std::string head = logger::detail::redactedHead(body, kBound);
  if (body.size() <= kBound) {
    if (head != body) __builtin_trap();
  } else if (whole.size() <= kBound) {
    if (head != whole) __builtin_trap();
  } else {
    const std::string marker = " \u2026[cut: " + std::to_string(body.size()) + " bytes in all]";
    if (!head.ends_with(marker)) __builtin_trap();
    const std::string_view kept = std::string_view(head).substr(0, head.size() - marker.size());
    if (!whole.starts_with(kept) || logger::detail::redactCredentials(head) != head)
      __builtin_trap();
  }
  // The first line is a value of the account, the rest a body that may hold it anywhere.
  const std::size_t nl = body.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string value(body.substr(0, nl));
  const logger::detail::KnownSecrets known({value});
  if (known.empty()) return 0;
  const std::string_view rest = body.substr(nl + 1);
  for (std::size_t bound : {std::size_t{64}, logger::detail::kMaxLoggedText}) {
    const std::string field = logger::detail::redactedHead(rest, bound, &known);
    const std::string line = logger::detail::redactCredentials(
        nlohmann::json{{"msg", "reply"}, {"response", field}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace),
        &known);
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded()) __builtin_trap();
    // Values the record's JSON would escape are left to the shapes, and a value with the mask's
    // '*' in it can be made by a mask; the rest is never shown.
    bool plain = true;
    for (char c : value)
      plain = plain && c != '"' && c != '\\' && c != '*' && static_cast<unsigned char>(c) >= 0x20;
    if (plain && parsed["response"].get<std::string>().find(value) != std::string::npos)
      __builtin_trap();
  }
  return 0;
}
