// The rotating file writer. Hand-written rather than taken from a library: Debian has no C++
// logging library whose writer gives this rotation scheme (size limit checked before a write,
// UTC-named gzip backups, count and age limits) behind a single writer thread.

#include "logger/writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "logger/record.hpp"

namespace logger {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;

// Lines waiting for the disk are held in memory; past this much the newest are dropped (and the
// loss is logged later) rather than let a stuck disk eat the machine's memory.
constexpr std::size_t kQueueLimit = 64u * 1024 * 1024;

constexpr std::size_t kStampLength = sizeof("YYYY-MM-DDThh-mm-ss.mmm") - 1;

std::string reason(int err) {
  return std::strerror(err);
}

std::string stamp(Clock::time_point when) {
  const auto ms = std::chrono::floor<milliseconds>(when);
  const std::time_t seconds = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(ms));
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[96];
  const auto fraction = (ms.time_since_epoch() % std::chrono::seconds(1)).count();
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(fraction));
  return text;
}

bool parseStamp(std::string_view text, Clock::time_point& when) {
  if (text.size() != kStampLength) return false;
  int year, month, day, hour, minute, second, millis;
  char tail;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &year, &month, &day, &hour,
                  &minute, &second, &millis, &tail) != 7)
    return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  when = Clock::from_time_t(::timegm(&tm)) + milliseconds(millis);
  return true;
}

// Compresses `from` into `to` in gzip format; removes `from` only once `to` is complete.
std::string gzipFile(const std::string& from, const std::string& to, mode_t mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return "cannot open " + from + ": " + reason(errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return "cannot create " + to + ": " + reason(err);
  }
  gzFile gz = ::gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(in);
    ::close(out);
    ::unlink(to.c_str());
    return "cannot start compressing " + to;
  }
  std::string error;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + from + ": " + reason(errno);
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int code = 0;
      error = "cannot write " + to + ": " + ::gzerror(gz, &code);
      break;
    }
  }
  ::close(in);
  if (::gzclose(gz) != Z_OK && error.empty()) error = "cannot finish " + to;
  if (!error.empty()) {
    ::unlink(to.c_str());
    return error;
  }
  ::unlink(from.c_str());
  return {};
}

}  // namespace

Writer::Writer(const std::string& fileName, const RotationOptions& options, bool toStdout)
    : directory_(options.directory),
      path_((fs::path(options.directory) / fileName).string()),
      shownPath_(fs::absolute(path_).lexically_normal().string()),
      base_(fs::path(fileName).stem().string()),
      extension_(fs::path(fileName).extension().string()),
      options_(options),
      toStdout_(toStdout) {
  // Opened here, before the thread, so that a log that cannot be kept is known at once.
  if (!ensureOpen()) trouble_ = lostReason_;
  thread_ = std::thread([this] { run(); });
  ::pthread_setname_np(thread_.native_handle(), "salvo-log");
}

Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Writer::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (queuedBytes_ + line.size() > kQueueLimit) {
      ++dropped_;
      return;
    }
    queuedBytes_ += line.size();
    queue_.push_back(std::move(line));
    ++pushed_;
  }
  wake_.notify_one();
}

void Writer::flush(bool sync) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = pushed_;
  if (sync && syncWanted_ < target) {
    syncWanted_ = target;
    wake_.notify_one();
  }
  done_.wait(lock, [&] { return written_ >= target && (!sync || synced_ >= target); });
}

void Writer::run() {
  std::vector<std::string> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty() || syncWanted_ > synced_; });
    batch.swap(queue_);
    queuedBytes_ = 0;
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    const bool sync = syncWanted_ > synced_;
    const bool stopping = stop_;
    lock.unlock();

    if (dropped > 0) noteLoss(dropped, "the log writer fell behind");
    writeBatch(batch);
    if (!batch.empty()) reportTrouble();
    // fdatasync: the lines must be readable after a crash; the file's times need not be.
    if (sync && fd_ >= 0) ::fdatasync(fd_);
    const std::size_t count = batch.size();
    batch.clear();

    lock.lock();
    written_ += count;
    if (sync) synced_ = written_;
    done_.notify_all();
    if (stopping && queue_.empty()) break;
  }
  lock.unlock();
  if (fd_ >= 0) ::close(fd_);
}

void Writer::writeBatch(std::vector<std::string>& lines) {
  if (lines.empty()) return;
  if (toStdout_) {
    std::string all;
    for (const auto& line : lines) all += line;
    const char* data = all.data();
    std::size_t left = all.size();
    while (left > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // standard output is a copy; the file is the record
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  if (!ensureOpen()) {
    noteLoss(lines.size(), lostReason_);
    return;
  }
  // Lines are gathered into as few writes as possible, cut only where a rotation falls.
  std::string chunk;
  std::size_t count = 0;
  for (auto& line : lines) {
    const std::uint64_t pending = size_ + chunk.size();
    if (pending > 0 && pending + line.size() > options_.maxBytes) {
      writeBytes(chunk, count);
      chunk.clear();
      count = 0;
      rotate();
    }
    chunk += line;
    ++count;
  }
  writeBytes(chunk, count);
}

void Writer::writeBytes(const std::string& bytes, std::size_t lineCount) {
  if (bytes.empty()) return;
  if (!ensureOpen()) {
    noteLoss(lineCount, lostReason_);
    return;
  }
  // The writer's own troubles go into the log itself, as soon as it can be written again.
  std::string note;
  if (lost_ > 0) {
    note = detail::encodeRecord(
        Level::Error, Clock::now(), nullptr, "log records lost",
        Fields{{"count", Value(static_cast<int64_t>(lost_))}, {"error", Value(lostReason_)}});
  }
  if (!problem_.empty())
    note += detail::encodeRecord(Level::Warn, Clock::now(), nullptr, "log rotation problem",
                                 Fields{{"error", Value(problem_)}});
  if (!note.empty()) {
    if (!append(note)) {
      noteLoss(lineCount, lostReason_);
      return;
    }
    lost_ = 0;
    problem_.clear();
  }
  if (!append(bytes)) noteLoss(lineCount, lostReason_);
}

bool Writer::append(const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  const std::uint64_t start = size_;
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      lostReason_ = "cannot write " + path_ + ": " + reason(errno);
      // Cut off a partly written line so that the file keeps whole lines only.
      if (::ftruncate(fd_, static_cast<off_t>(start)) == 0) size_ = start;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool Writer::ensureOpen() {
  if (fd_ >= 0) return true;
  // Named in full: "log/card.log" alone does not say which directory the user must look at.
  std::error_code ec;
  const fs::path full = fs::absolute(path_, ec);
  const std::string shown = ec ? path_ : full.string();
  // A directory that cannot be made is the cause; the open's "No such file" would hide it. (One
  // that is there but no directory is said by the open: "Not a directory".)
  if (const fs::path dir = fs::path(path_).parent_path(); !dir.empty()) {
    fs::create_directories(dir, ec);
    if (std::error_code again; ec && !fs::exists(dir, again)) {
      lostReason_ = "cannot make the directory " +
                    (full.empty() ? dir : full.parent_path()).string() + ": " + ec.message();
      return false;
    }
  }
  // The log holds the account's user id and the service's replies: owner only.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    lostReason_ = "cannot open " + shown + ": " + reason(errno);
    return false;
  }
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

std::string Writer::trouble() const {
  std::lock_guard lock(mutex_);
  return trouble_;
}

void Writer::setTroubleHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(hookMutex_);
  troubleHook_ = std::move(hook);
}

// After a batch: records are lost while some are counted as lost and not yet reported in the file.
void Writer::reportTrouble() {
  const std::string now = lost_ > 0 ? lostReason_ : std::string();
  {
    std::lock_guard lock(mutex_);
    if (now == trouble_) return;
    trouble_ = now;
  }
  std::lock_guard lock(hookMutex_);
  if (troubleHook_) troubleHook_(now);
}

void Writer::noteLoss(std::size_t lines, const std::string& why) {
  lost_ += lines;
  lostReason_ = why;
}

std::string Writer::backupName(Clock::time_point when) const {
  return (fs::path(path_).parent_path() / (base_ + "-" + stamp(when) + extension_)).string();
}

void Writer::rotate() {
  mode_t mode = 0600;
  struct stat st {};
  if (::fstat(fd_, &st) == 0) mode = st.st_mode & 07777;
  ::close(fd_);
  fd_ = -1;

  // Names must be unique and in rotation order even when rotations come within a millisecond.
  auto when = std::chrono::floor<milliseconds>(Clock::now());
  if (when <= lastRotation_)
    when = std::chrono::floor<milliseconds>(lastRotation_) + milliseconds(1);
  std::string backup = backupName(when);
  std::error_code ec;
  while (fs::exists(backup, ec) || fs::exists(backup + ".gz", ec)) {
    when += milliseconds(1);
    backup = backupName(when);
  }
  lastRotation_ = when;
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    // The old file stays in place and keeps growing; every record is still kept.
    problem_ = "cannot rotate " + path_ + ": " + reason(errno);
  }

  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd_ >= 0) {
    if (::fchmod(fd_, mode) != 0) {
    }
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  } else {
    lostReason_ = "cannot open " + path_ + ": " + reason(errno);
  }
  compressAndPrune();
}

std::vector<Writer::Backup> Writer::listBackups() const {
  std::vector<Backup> found;
  const std::string prefix = base_ + "-";
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(path_).parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    bool compressed = false;
    if (rest.ends_with(".gz")) {
      compressed = true;
      rest.remove_suffix(3);
    }
    if (!rest.ends_with(extension_)) continue;
    rest.remove_suffix(extension_.size());
    Clock::time_point when;
    if (!parseStamp(rest, when)) continue;
    found.push_back(Backup{it->path().string(), when, compressed});
  }
  return found;
}

void Writer::compressAndPrune() {
  // A backup may exist twice (plain and .gz) when a compression was cut short: group by time.
  std::map<Clock::time_point, std::vector<Backup>, std::greater<>> byTime;
  for (auto& backup : listBackups()) byTime[backup.time].push_back(std::move(backup));

  const bool ageLimit = options_.maxAge.count() > 0;
  const auto cutoff = Clock::now() - options_.maxAge;
  int kept = 0;
  for (auto& [when, files] : byTime) {
    const bool keep = kept < options_.maxBackups && (!ageLimit || when >= cutoff);
    if (!keep) {
      for (const auto& file : files) ::unlink(file.path.c_str());
      continue;
    }
    ++kept;
    for (const auto& file : files) {
      if (file.compressed) continue;
      struct stat st {};
      const mode_t mode = ::stat(file.path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
      // A failed compression keeps the plain backup; the next rotation tries again.
      if (std::string error = gzipFile(file.path, file.path + ".gz", mode); !error.empty())
        problem_ = error;
    }
  }
}

}  // namespace logger
