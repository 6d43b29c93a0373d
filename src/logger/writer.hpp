#pragma once
/// The rotating file writer and its thread (internal to the logger).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"

namespace logger {

/// Owns the log file and the one thread that writes it. Callers hand over whole lines and never
/// wait for the disk; the thread writes them in order, rotating and compressing as it goes.
class Writer {
 public:
  Writer(const std::string& fileName, const RotationOptions& options, bool toStdout);
  ~Writer();  // writes what is queued, then stops the thread
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Queues one line (ending in "\n"). Past the queue limit the line is dropped and counted.
  void push(std::string line);

  /// Waits until every line queued before the call is written; with `sync` also on disk.
  void flush(bool sync);

  /// Why records are being lost now (the file cannot be opened or written); empty while they are
  /// kept. Known from construction on: the file is opened before the first record.
  std::string trouble() const;
  /// Called on the writer thread whenever trouble() changes, with its new value.
  void setTroubleHook(std::function<void(const std::string&)> hook);

  /// The file the records go to, as an absolute path.
  const std::string& path() const { return shownPath_; }

 private:
  struct Backup {
    std::string path;
    std::chrono::system_clock::time_point time;
    bool compressed;
  };

  void run();
  void writeBatch(std::vector<std::string>& lines);
  void writeBytes(const std::string& bytes, std::size_t lineCount);
  bool append(const std::string& bytes);  // false (and lostReason_ set) when a write fails
  bool ensureOpen();
  void rotate();
  std::string backupName(std::chrono::system_clock::time_point when) const;
  std::vector<Backup> listBackups() const;
  void compressAndPrune();
  void noteLoss(std::size_t lines, const std::string& why);
  void reportTrouble();

  // Settings, fixed at construction.
  const std::string directory_;
  const std::string path_;
  const std::string shownPath_;  // path_ made absolute, for the user to find it
  const std::string base_;       // file name without extension: "card"
  const std::string extension_;  // ".log"
  const RotationOptions options_;
  const bool toStdout_;

  // Shared with callers, under mutex_.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t pushed_ = 0;   // lines accepted (queued) so far
  std::uint64_t written_ = 0;  // lines taken out of the queue and handled
  std::uint64_t syncWanted_ = 0;
  std::uint64_t synced_ = 0;
  std::uint64_t dropped_ = 0;  // lines refused because the queue was full
  bool stop_ = false;
  std::string trouble_;

  // The hook has its own lock: it may run while a caller waits on mutex_.
  std::mutex hookMutex_;
  std::function<void(const std::string&)> troubleHook_;

  // Owned by the writer thread.
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::chrono::system_clock::time_point lastRotation_{};
  std::uint64_t lost_ = 0;
  std::string lostReason_;
  std::string problem_;  // a rotation or compression failure not yet reported in the log

  std::thread thread_;
};

}  // namespace logger
