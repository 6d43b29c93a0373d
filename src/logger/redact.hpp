#pragma once
/// Credential redaction of log lines (internal to the logger; on its own for the fuzz target).

#include <cstddef>
#include <string>
#include <string_view>

namespace logger::detail {

/// `line` with the values of credentials (tokens, access keys, csrf, cookie values) replaced by
/// "***", at any level of JSON escaping; everything else as it was.
std::string redactCredentials(std::string_view line);

/// The longest field text a record keeps: a reply the program reads is a few kilobytes, and 256
/// records at this bound still fit in one log file before it rotates.
inline constexpr std::size_t kMaxLoggedText = 64 * 1024;

/// `text` as it is when it fits in `cap` bytes (the record's own redaction follows). Else `text`
/// redacted and, when still longer, its head cut on a character boundary with a marker saying
/// how long it was: the cut never shows what redacting the whole text hides, and the head reads
/// the same when redacted again (the marker is never masked away).
std::string redactedHead(std::string_view text, std::size_t cap = kMaxLoggedText);

}  // namespace logger::detail
