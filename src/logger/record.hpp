#pragma once
/// Encoding of one log record as a JSON line (internal to the logger).

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include "logger/logger.hpp"
#include "logger/redact.hpp"

namespace logger::detail {

/// `ts` of a record: local time with milliseconds and the zone as +hhmm, or Z when it is UTC.
std::string timestamp(std::chrono::system_clock::time_point when);

/// `caller` of a record: the last directory and the file name of `where`, a colon, the line.
std::string callerText(const std::source_location& where);

/// One whole record, keys in the order level, ts, caller (when given), msg, fields; ends in "\n".
/// Credentials in it are redacted, and the values of `known` wherever they stand.
std::string encodeRecord(Level level, std::chrono::system_clock::time_point when,
                         const std::source_location* where, std::string_view msg,
                         const Fields& fields, const KnownSecrets* known = nullptr);

}  // namespace logger::detail
