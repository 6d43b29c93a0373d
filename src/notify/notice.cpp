#include "notify/notice.hpp"

#include <nlohmann/json.hpp>

#include "logger/redact.hpp"

namespace notify {

namespace {

// The length of the UTF-8 sequence starting at `text[i]`, 0 when it is not a valid one.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t n = 0;
  if (lead < 0x80)
    return 1;
  else if (lead >= 0xc2 && lead <= 0xdf)
    n = 2;
  else if (lead >= 0xe0 && lead <= 0xef)
    n = 3;
  else if (lead >= 0xf0 && lead <= 0xf4)
    n = 4;
  else
    return 0;
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  // Overlong forms, surrogates and values past U+10FFFF.
  if (n == 3 && lead == 0xe0 && byte(i + 1) < 0xa0) return 0;
  if (n == 3 && lead == 0xed && byte(i + 1) >= 0xa0) return 0;
  if (n == 4 && lead == 0xf0 && byte(i + 1) < 0x90) return 0;
  if (n == 4 && lead == 0xf4 && byte(i + 1) >= 0x90) return 0;
  return n;
}

std::string osc(const std::string& body) {
  return "\x1b]" + body + "\a";
}

// tmux hands on what stands between `ESC P tmux ;` and `ESC \`, once its own ESCs are undoubled.
std::string throughTmux(const std::string& sequence) {
  std::string out = "\x1bPtmux;";
  for (char ch : sequence) {
    if (ch == '\x1b') out += '\x1b';
    out += ch;
  }
  return out + "\x1b\\";
}

}  // namespace

std::string cleanText(std::string_view text, std::size_t maxBytes) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequenceLength(text, i);
    if (n == 0) {  // a stray byte: dropped, it could start a sequence on an 8-bit terminal
      ++i;
      continue;
    }
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const bool c1 = n == 2 && lead == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    std::string_view piece = text.substr(i, n);
    i += n;
    if (n == 1 && (lead < 0x20 || lead == 0x7f)) {
      if (lead == '\n' || lead == '\t' || lead == '\r')
        piece = " ";
      else
        continue;
    }
    if (c1) continue;
    if (out.size() + piece.size() > maxBytes) break;
    out += piece;
  }
  return out;
}

std::string terminalBytes(const Notice& notice, bool insideTmux) {
  // The title ends at the next ';' for the terminal: it must hold none.
  std::string title = cleanText(notice.title, 80);
  for (char& ch : title)
    if (ch == ';') ch = ',';
  const std::string body = cleanText(notice.message);
  const std::string desktop = osc("777;notify;" + title + ";" + body);
  const std::string plain = osc("9;" + body);
  if (insideTmux) return "\a" + throughTmux(desktop) + throughTmux(plain);
  return "\a" + desktop + plain;
}

std::string webhookBody(const Notice& notice, const std::vector<std::string>& secrets) {
  const logger::detail::KnownSecrets known(secrets);
  const auto shown = [&known](const std::string& text, std::size_t max) {
    return logger::detail::redactCredentials(cleanText(text, max), &known);
  };
  nlohmann::ordered_json body;
  body["title"] = shown(notice.title, 80);
  body["message"] = shown(notice.message, 1000);
  body["run"] = shown(notice.run, 200);
  body["outcome"] = shown(notice.outcome, 40);
  body["accepted"] = notice.accepted;
  body["spent"] = shown(notice.spent, 80);
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace notify
