// Record encoding, the Logger's calls, Data's helpers. Records are encoded by hand in a fixed key
// order (nlohmann::json objects sort their keys) with nlohmann doing the escaping of every text.

#include "logger/logger.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "logger/record.hpp"
#include "logger/writer.hpp"
#include "runtime/duration_text.hpp"

namespace logger {
namespace {

using Clock = std::chrono::system_clock;

// Without this handler, dump throws on text that is not valid UTF-8; with it, the bad bytes become
// U+FFFD and the record is still written.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

void appendQuoted(std::string& out, std::string_view text) {
  out += nlohmann::json(text).dump(-1, ' ', false, kReplace);
}

const char* levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Fatal:
      return "FATAL";
  }
  // Reached only by a Level value outside the enumerators, such as one made by a cast.
  return "INFO";
}

// Seconds with the fraction written exactly from the integer nanoseconds (1.5ms is 0.0015).
void appendSeconds(std::string& out, std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  // The negation is done in unsigned arithmetic because -ns would overflow for the smallest
  // int64_t.
  uint64_t magnitude = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // The sign is written apart from the whole part, which loses it when it is zero: -500000000 ns
  // has whole part 0 and must read -0.5.
  if (ns < 0) out += '-';
  out += std::to_string(magnitude / 1000000000u);
  uint64_t fraction = magnitude % 1000000000u;
  if (fraction == 0) return;
  char digits[10];
  // Padding to nine digits keeps the zeros after the point: 2050000000 ns leaves 50000000, printed
  // as 050000000 and trimmed to 05, giving 2.05. The fraction is not zero here, so trimming stops
  // before the text is empty.
  std::snprintf(digits, sizeof digits, "%09llu", static_cast<unsigned long long>(fraction));
  std::string_view text(digits, 9);
  while (text.back() == '0') text.remove_suffix(1);
  out += '.';
  out += text;
}

void appendValue(std::string& out, const Value& value, const detail::KnownSecrets* known) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out += nlohmann::json(v).dump();  // NaN and infinities become null
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Redacted and shortened before escaping, while the text still has its own quotes and
          // separators; encodeRecord then redacts the finished line once more.
          appendQuoted(out, detail::redactedHead(v, detail::kMaxLoggedText, known));
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          appendSeconds(out, v);
        } else {
          // A JSON value past the bound is kept as the head of its text.
          std::string dumped = v.dump(-1, ' ', false, kReplace);
          // Within the bound the value goes in as nested JSON, without quotes. A longer one
          // becomes a JSON string, since an object cut in the middle would make the whole line
          // invalid.
          if (dumped.size() <= detail::kMaxLoggedText)
            out += dumped;
          else
            appendQuoted(out, detail::redactedHead(dumped, detail::kMaxLoggedText, known));
        }
      },
      value);
}

// The shortest text that reads back as `v`, with an exponent when it is below 1e-4 or from 1e6
// on: the form %v gives a floating-point number.
std::string floatText(double v) {
  char buffer[64];
  auto sci = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(sci.ptr - buffer));
  const auto e = text.find('e');
  if (e == std::string_view::npos) return std::string(text);  // inf, nan
  int exponent = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over: e+05 is read from the 0,
  // e-05 from the minus.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  // The scientific text is kept outside -4 to 5: 1234567 stays 1.234567e+06, while 123456 has
  // exponent 5 and is written again in fixed form as 123456.
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  return std::string(buffer, static_cast<std::size_t>(fixed.ptr - buffer));
}

// Calls itself for the items of arrays and objects, so depth of nesting is depth of recursion.
// Strings lose their quotes at every level: {"a":[1,"x"]} becomes map[a:[1 x]].
std::string jsonText(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return j.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_float:
      return floatText(j.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < j.size(); ++i) {
        if (i > 0) out += ' ';
        out += jsonText(j[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : j.items()) {
        if (!first) out += ' ';
        first = false;
        out += key + ":" + jsonText(item);
      }
      return out + "]";
    }
    default:
      return j.dump(-1, ' ', false, kReplace);
  }
}

// One fatal record ends the process; a second one from another thread waits for that, and one
// raised inside the fatal hook itself exits at once instead of recursing.
std::mutex fatalMutex;
// Kept per thread, so fatal can tell its own recursion, which would deadlock on fatalMutex, from a
// fatal record of another thread, which should wait there.
thread_local bool inFatal = false;

}  // namespace

namespace detail {

std::string timestamp(Clock::time_point when) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when);
  const std::time_t seconds = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(ms));
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  // The remainder is still counted in milliseconds: 12.345 s gives 345.
  const auto millis = (ms.time_since_epoch() % std::chrono::seconds(1)).count();
  char text[96];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<int>(millis));
  std::string out(text, static_cast<std::size_t>(n));
  if (tm.tm_gmtoff == 0) return out + "Z";
  // The sign is printed separately, so the division works on the magnitude: -12600 seconds gives 3
  // hours and 30 minutes, written -0330.
  const long offset = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
  n = std::snprintf(text, sizeof text, "%c%02ld%02ld", tm.tm_gmtoff < 0 ? '-' : '+', offset / 3600,
                    offset % 3600 / 60);
  return out.append(text, static_cast<std::size_t>(n));
}

std::string callerText(const std::source_location& where) {
  std::string_view file = where.file_name();
  auto slash = file.rfind('/');
  // The second search starts before the last slash: /a/src/logger/x.cpp becomes logger/x.cpp. A
  // path with a single slash is kept whole, and the test for slash > 0 stops slash - 1 from
  // wrapping round.
  if (slash != std::string_view::npos && slash > 0) {
    auto previous = file.rfind('/', slash - 1);
    if (previous != std::string_view::npos) file.remove_prefix(previous + 1);
  }
  return std::string(file) + ":" + std::to_string(where.line());
}

// Fields are written in the order given and their keys are not checked for duplicates, so a field
// named msg would put a second msg in the record.
std::string encodeRecord(Level level, Clock::time_point when, const std::source_location* where,
                         std::string_view msg, const Fields& fields, const KnownSecrets* known) {
  std::string out;
  out.reserve(128 + msg.size() + fields.size() * 32);
  out += R"({"level":")";
  out += levelName(level);
  out += R"(","ts":")";
  out += timestamp(when);
  out += '"';
  if (where != nullptr) {
    out += R"(,"caller":)";
    appendQuoted(out, callerText(*where));
  }
  out += R"(,"msg":)";
  appendQuoted(out, redactedHead(msg, kMaxLoggedText, known));
  for (const auto& field : fields) {
    out += ',';
    appendQuoted(out, field.key);
    out += ':';
    appendValue(out, field.value, known);
  }
  out += "}\n";
  // The last pass sees each field's key next to its value, which appendValue cannot: a field whose
  // key names a credential is masked only here.
  return redactCredentials(out, known);
}

Value toValue(bool v) {
  return Value(v);
}
Value toValue(double v) {
  return Value(v);
}
Value toValue(float v) {
  return Value(static_cast<double>(v));
}
Value toValue(std::string v) {
  return Value(std::move(v));
}
Value toValue(std::string_view v) {
  return Value(std::string(v));
}
// Without this overload a string literal would convert to bool and be logged as true. A null
// pointer becomes an empty text, as building a std::string from it is undefined.
Value toValue(const char* v) {
  return Value(std::string(v == nullptr ? "" : v));
}
Value toValue(const runtime::Error& v) {
  return Value(v.text());
}
Value toValue(const nlohmann::json& v) {
  return Value(v);
}
Value toValue(std::nullptr_t) {
  return Value(nullptr);
}

// Data also makes field keys with this, so a key that is not a string still gets a name, such as 7
// for the integer 7. Durations read differently here than in a record, where they are plain
// seconds.
std::string text(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return floatText(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return runtime::durationText(v);
        } else {
          return jsonText(v);
        }
      },
      value);
}

void warnOddPairs(const std::vector<Value>& items) {
  std::string list = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) list += ' ';
    list += text(items[i]);
  }
  list += "]";
  std::string line = R"({"level":"warn","msg":)";
  appendQuoted(line, "Keyvalues must appear in pairs: " + list);
  line += "}\n";
  line = redactCredentials(line);
  // One call for the whole line, so that concurrent warnings do not interleave.
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output to a pipe or file is normally buffered in full; flushing shows the warning at
  // once.
  std::fflush(stdout);
}

}  // namespace detail

Logger::Logger(std::shared_ptr<Writer> writer, bool caller)
    : writer_(std::move(writer)), caller_(caller) {}

Logger::~Logger() = default;

// `where` is passed on explicitly: its default was evaluated at the caller's line, and leaving it
// to a new default here would name this file instead.
void Logger::debug(std::string_view msg, Fields fields, Where where) {
  log(Level::Debug, msg, std::move(fields), where);
}
void Logger::info(std::string_view msg, Fields fields, Where where) {
  log(Level::Info, msg, std::move(fields), where);
}
void Logger::warn(std::string_view msg, Fields fields, Where where) {
  log(Level::Warn, msg, std::move(fields), where);
}
void Logger::error(std::string_view msg, Fields fields, Where where) {
  log(Level::Error, msg, std::move(fields), where);
}

// The order matters: the record is on disk before the hook runs, so a hook that hangs or crashes
// cannot lose it. The recursion test comes before the lock, which this thread may already hold.
void Logger::fatal(std::string_view msg, Fields fields, Where where) {
  if (inFatal) std::_Exit(1);
  inFatal = true;
  std::lock_guard lock(fatalMutex);  // held until the process ends
  writer_->push(encode(Level::Fatal, msg, fields, where));
  writer_->flush(true);
  // Runs with fatalMutex held, so the hook must not call setFatalHook, which takes the same mutex.
  if (fatalHook_) fatalHook_();
  // _Exit need not write out the buffers of stdio, so they are flushed by hand.
  std::fflush(nullptr);
  // _Exit: other threads are still running, and static destructors must not race with them.
  std::_Exit(1);
}

void Logger::log(Level level, std::string_view msg, Fields fields, Where where) {
  // fatal does not return, so the push below is reached only by the other levels.
  if (level == Level::Fatal) fatal(msg, std::move(fields), where);
  writer_->push(encode(level, msg, fields, where));
}

std::string Logger::encode(Level level, std::string_view msg, const Fields& fields,
                           const Where& where) const {
  // The local shared_ptr keeps this set alive while the record is encoded, even if hideValues
  // replaces it meanwhile. It is null until hideValues is first called.
  const auto known = known_.load();
  return detail::encodeRecord(level, Clock::now(), caller_ ? &where : nullptr, msg, fields,
                              known.get());
}

void Logger::flush(bool toDisk) {
  writer_->flush(toDisk);
}

// Builds a new set from the old values and the new ones and swaps it in, so a record being encoded
// sees either the old set or the new one. KnownSecrets skips duplicates, so giving the same values
// again does not make it grow.
void Logger::hideValues(const std::vector<std::string>& values) {
  std::lock_guard lock(hideMutex_);
  const auto current = known_.load();
  std::vector<std::string> all = current ? current->values() : std::vector<std::string>{};
  all.insert(all.end(), values.begin(), values.end());
  known_.store(std::make_shared<const detail::KnownSecrets>(all));
}

// The lock keeps the hook from being replaced while fatal calls it. Once a fatal record has begun,
// a call from another thread blocks until the process ends.
void Logger::setFatalHook(std::function<void()> hook) {
  std::lock_guard lock(fatalMutex);
  fatalHook_ = std::move(hook);
}

const std::string& Logger::path() const {
  return writer_->path();
}

std::string Logger::trouble() const {
  return writer_->trouble();
}

void Logger::setTroubleHook(std::function<void(const std::string&)> hook) {
  writer_->setTroubleHook(std::move(hook));
}

std::shared_ptr<Logger> New(const std::string& fileName, bool fileOnly, bool caller) {
  return New(fileName, fileOnly, caller, RotationOptions{});
}

std::shared_ptr<Logger> New(const std::string& fileName, bool fileOnly, bool caller,
                            const RotationOptions& rotation) {
  // The writer's flag has the opposite sense of fileOnly: true means that lines go to standard
  // output too.
  return std::make_shared<Logger>(std::make_shared<Writer>(fileName, rotation, !fileOnly), caller);
}

}  // namespace logger
