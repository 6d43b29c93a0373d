#pragma once
/// A reply that came back, read as the service's JSON answer: the two rules for what it says, and
/// the codes the program treats apart.
//
// Two readings, on purpose:
// - For display and for the records, `code()` keeps the envelope's lenient reading: an absent
//   `code` reads 0, like every other absent value.
// - For a decision that spends money, coupons or a one-shot latch, or that tells the user
//   something was bought, only the service's own answer counts: `accepted()` (a JSON object whose
//   `code` is an integer 0, whatever the HTTP status) and `good()` (that, with HTTP 200). A gateway
//   page, an empty body or JSON without an integer `code` is neither, whatever `code()` reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/json_path.hpp"
#include "request/option.hpp"

namespace logger {
class Logger;
}

namespace request {

/// Nothing left: the lottery has no draws (or goods) left for this account.
inline constexpr int64_t kNoneLeft = 206101;
/// The goods are not on sale yet.
inline constexpr int64_t kNotOnSale = 6017001;
/// A play activity's order or sweep before the activity has started.
inline constexpr int64_t kPlayNotStarted = 200000;

/// What a refusal code that the program treats apart means, in a few words; empty for any other.
std::string_view codeMeaning(int64_t code);
/// "206101 none left", or the bare number for a code without a meaning of its own.
std::string codeText(int64_t code);

/// An HTTP reply with its body read as JSON (a body that is not JSON reads as empty).
struct Answer {
  const net::HttpReply* http;
  net::JsonReader json;

  /// The service's `code` as the records read it (0 when absent).
  int64_t code() const { return json.integer("code"); }
  /// The body is the service's answer: a JSON object with an integer `code`.
  bool fromService() const;
  /// Accepted by the service: its answer with `code` 0, whatever the HTTP status.
  bool accepted() const { return fromService() && code() == 0; }
  /// A success by the usual rule: accepted, with HTTP 200.
  bool good() const { return http->status == 200 && accepted(); }
  /// The body without the white space around it, as the records show it.
  std::string body() const;
};

/// The answer of a reply that came back (the reply must outlive it).
Answer answerOf(const net::HttpReply& reply);

/// The answer of `reply`; none when the exchange failed or the body nests deeper than
/// net::kMaxJsonDepth, after an error record saying which. The answer refers to `reply`, which must
/// outlive it.
std::optional<Answer> answered(const Reply& reply, logger::Logger& log);

}  // namespace request
