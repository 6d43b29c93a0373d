#pragma once
/// What salvo tells the user when a run fires and when it ends: the terminal's bell with a
/// desktop notice (OSC 777 and OSC 9, wrapped for tmux), and the webhook's JSON summary.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace notify {

/// One notice. Every text is shown as it is, so none may hold a credential.
struct Notice {
  std::string title;    // "salvo: bought 2"
  std::string message;  // the outcome in a line
  std::string run;      // which run: its sale's instant
  std::string outcome;  // "firing", "accepted", "nothing accepted", "failed"
  std::int64_t accepted = 0;
  std::string spent;  // "9.80 B-coins", "2 coupons"; empty when nothing is spent
};

/// `text` as a terminal may show it inside a control sequence: valid UTF-8 without C0 and C1
/// control characters or DEL (line breaks become blanks), at most `maxBytes` long, cut on a
/// character boundary.
std::string cleanText(std::string_view text, std::size_t maxBytes = 240);

/// The bytes that ring the bell and ask the terminal for a desktop notice: BEL, then OSC 777
/// (`ESC ] 777 ; notify ; title ; body BEL`) and OSC 9 (`ESC ] 9 ; body BEL`). Inside tmux the
/// two sequences go in its pass-through (`ESC P tmux ; … ESC \`, every ESC doubled), which tmux
/// hands on to the outer terminal when `allow-passthrough` is on.
std::string terminalBytes(const Notice& notice, bool insideTmux);

/// The webhook's body: {"title","message","run","outcome","accepted","spent"} in that order, with
/// every occurrence of `secrets` (the account's cookie and token values) and anything that reads
/// as a credential masked, as the log masks them.
std::string webhookBody(const Notice& notice, const std::vector<std::string>& secrets);

}  // namespace notify
