#pragma once
/// Credential redaction of log lines (internal to the logger; on its own for the fuzz target).

#include <string>
#include <string_view>

namespace logger::detail {

/// `line` with the values of credentials (tokens, access keys, csrf, cookie values) replaced by
/// "***", at any level of JSON escaping; everything else as it was.
std::string redactCredentials(std::string_view line);

}  // namespace logger::detail
