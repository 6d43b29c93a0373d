#pragma once
/// The structured JSON logger: records encoded on the caller's thread, written by a writer thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace logger {

/// A field value keeps its type in the record. There is deliberately no conversion from
/// config::Secret: cookie values and tokens cannot become fields.
using Value = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string,
                           std::chrono::nanoseconds, nlohmann::json>;

struct Field {
  std::string key;
  Value value;
};
using Fields = std::vector<Field>;

enum class Level { Debug, Info, Warn, Error, Fatal };

class Writer;  // the rotating file writer and its thread (logger.cpp)
namespace detail {
class KnownSecrets;  // values masked wherever they appear (redact.hpp)
}

/// One logger shared by every object; safe to call from any thread.
class Logger {
 public:
  using Where = std::source_location;

  explicit Logger(std::shared_ptr<Writer> writer, bool caller);
  ~Logger();

  void debug(std::string_view msg, Fields fields = {}, Where where = Where::current());
  void info(std::string_view msg, Fields fields = {}, Where where = Where::current());
  void warn(std::string_view msg, Fields fields = {}, Where where = Where::current());
  void error(std::string_view msg, Fields fields = {}, Where where = Where::current());
  /// Writes the record, waits until it is on disk, runs the fatal hook (the interface restores
  /// the terminal there) and ends the process with status 1.
  [[noreturn]] void fatal(std::string_view msg, Fields fields = {}, Where where = Where::current());

  void log(Level level, std::string_view msg, Fields fields, Where where);

  /// Blocks until every record handed over so far is written; with `toDisk` also synced.
  void flush(bool toDisk = false);

  /// Values no record may show, wherever they stand and however they are quoted or encoded: the
  /// account's cookies and tokens, given whenever they are loaded or change. Added to the values
  /// given before. Safe from any thread; records already handed over are not changed.
  void hideValues(const std::vector<std::string>& values);

  /// Called once before a fatal record ends the process.
  void setFatalHook(std::function<void()> hook);

  /// Why records are being lost now (the log cannot be opened or written); empty while they are
  /// kept. Known as soon as the logger is built.
  std::string trouble() const;
  /// Called on the log's writer thread whenever trouble() changes, with its new value; an empty
  /// hook removes it.
  void setTroubleHook(std::function<void(const std::string&)> hook);

  /// The file this logger writes, as an absolute path: what a screen tells the user to read.
  const std::string& path() const;

 private:
  std::string encode(Level level, std::string_view msg, const Fields& fields,
                     const Where& where) const;

  std::shared_ptr<Writer> writer_;
  bool caller_;
  // Read by every record on its own thread, replaced whole by hideValues.
  std::atomic<std::shared_ptr<const detail::KnownSecrets>> known_;
  std::mutex hideMutex_;  // one hideValues at a time, so that none loses another's values
  std::function<void()> fatalHook_;
};

/// The program's log file, in the log directory.
inline constexpr const char* kFileName = "card.log";

/// Builds the logger writing to "log/<fileName>"; with fileOnly false every line also goes to
/// standard output; with caller true records carry `caller`.
std::shared_ptr<Logger> New(const std::string& fileName, bool fileOnly, bool caller);

/// Same, with the directory and rotation limits given (tests shrink them).
struct RotationOptions {
  std::string directory = "log";
  std::uint64_t maxBytes = 16ull * 1024 * 1024;
  int maxBackups = 15;
  std::chrono::hours maxAge{24 * 90};
};
std::shared_ptr<Logger> New(const std::string& fileName, bool fileOnly, bool caller,
                            const RotationOptions& rotation);

namespace detail {
Value toValue(bool v);
Value toValue(double v);
Value toValue(float v);
Value toValue(std::string v);
Value toValue(std::string_view v);
Value toValue(const char* v);
Value toValue(const runtime::Error& v);
Value toValue(const nlohmann::json& v);
Value toValue(std::nullptr_t);
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value toValue(I v) {
  if constexpr (std::is_signed_v<I>)
    return Value(static_cast<int64_t>(v));
  else
    return Value(static_cast<uint64_t>(v));
}
template <class Rep, class Period>
Value toValue(std::chrono::duration<Rep, Period> d) {
  return Value(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
template <class T>
Value toValue(const std::vector<T>& items) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : items) list.push_back(item);
  return Value(std::move(list));
}

/// The default text form of a value: what `%v` prints.
std::string text(const Value& v);

/// The warning of Data on standard output (not the log file).
void warnOddPairs(const std::vector<Value>& items);
}  // namespace detail

/// Turns alternating keys and values into typed fields; an empty or odd list warns on standard
/// output and gives no fields.
template <class... Args>
Fields Data(const Args&... args) {
  std::vector<Value> items{detail::toValue(args)...};
  Fields fields;
  if (items.empty() || items.size() % 2 != 0) {
    detail::warnOddPairs(items);
    return fields;
  }
  fields.reserve(items.size() / 2);
  for (std::size_t i = 0; i < items.size(); i += 2)
    fields.push_back(Field{detail::text(items[i]), std::move(items[i + 1])});
  return fields;
}

}  // namespace logger
