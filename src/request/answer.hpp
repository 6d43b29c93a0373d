#pragma once
/// A reply that came back, read as the service's JSON answer; the codes the program treats apart.

#include <cstdint>
#include <optional>
#include <string>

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

/// An HTTP reply with its body read as JSON (a body that is not JSON reads as empty).
struct Answer {
  const net::HttpReply* http;
  net::JsonReader json;

  /// The service's `code` (0 when absent).
  int64_t code() const { return json.integer("code"); }
  /// A success by the usual rule: HTTP 200 and `code` 0.
  bool good() const { return http->status == 200 && code() == 0; }
  /// The body without the white space around it, as the records show it.
  std::string body() const;
};

/// The answer of `reply`; none when the exchange failed or the body nests deeper than
/// net::kMaxJsonDepth, after an error record saying which. The answer refers to `reply`, which must
/// outlive it.
std::optional<Answer> answered(const Reply& reply, logger::Logger& log);

}  // namespace request
