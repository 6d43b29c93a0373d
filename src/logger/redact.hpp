#pragma once
/// Credential redaction of log lines (internal to the logger; on its own for the fuzz target).

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace logger::detail {

/// The account's own cookie and token values, to be hidden wherever they appear whatever
/// surrounds them: as they are, URL-encoded (either case of hex digits), URL-decoded and
/// JSON-escaped. Immutable once built, so records on any thread can share one.
class KnownSecrets {
 public:
  KnownSecrets() = default;
  /// `values` and their encoded forms; a value shorter than kMinLength is left out (it would
  /// mask ordinary words and numbers).
  explicit KnownSecrets(const std::vector<std::string>& values);

  static constexpr std::size_t kMinLength = 6;

  /// `text` with every occurrence of a known value replaced by "***".
  std::string mask(std::string_view text) const;
  bool empty() const { return needles_.empty(); }
  /// The values it was built from, for building a larger set.
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
  std::vector<std::string> needles_;  // every form, longest first
  // One pass over the text finds every place a form may start: a bit per hash of its first four
  // bytes; only there are the forms compared.
  std::bitset<4096> starts_;
};

/// `line` with the values of credentials (tokens, access keys, csrf, cookie values) replaced by
/// "***", at any level of JSON escaping, URL encoding or HTML quoting; with `known`, also every
/// known value wherever it stands. Everything else as it was.
std::string redactCredentials(std::string_view line, const KnownSecrets* known = nullptr);

/// The longest field text a record keeps: a reply the program reads is a few kilobytes, and 256
/// records at this bound still fit in one log file before it rotates.
inline constexpr std::size_t kMaxLoggedText = 64 * 1024;

/// `text` as it is when it fits in `cap` bytes (the record's own redaction follows). Else `text`
/// redacted and, when still longer, its head cut on a character boundary with a marker saying
/// how long it was: the cut never shows what redacting the whole text hides, and the head reads
/// the same when redacted again (the marker is never masked away).
std::string redactedHead(std::string_view text, std::size_t cap = kMaxLoggedText,
                         const KnownSecrets* known = nullptr);

}  // namespace logger::detail
