// Whole-file reading and atomic replacement of a small file.

#include "config/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace config {
namespace {

namespace fs = std::filesystem;

std::string reason(int err) {
  return std::strerror(err);
}

// Temporary files are ".<name>.tmp-XXXXXX" beside the target.
std::string tempPrefix(const fs::path& target) {
  return "." + target.filename().string() + ".tmp-";
}

// A save killed between creating its temporary file and the rename leaves that file behind, with
// a copy of the credentials in it; the next save, and the next start, remove such leftovers.
void removeLeftovers(const fs::path& dir, const fs::path& target) {
  const std::string prefix = tempPrefix(target);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

bool writeAll(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void RemoveLeftovers(const std::string& path) {
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    if (fs::path resolved = fs::canonical(target, ec); !ec) target = resolved;
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  removeLeftovers(dir, target);
}

runtime::Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  // Non-blocking, so that a FIFO is refused below instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return runtime::Error{path, "cannot open: " + reason(errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return runtime::Error{path, "cannot stat: " + reason(err)};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return runtime::Error{path, S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file"};
  }
  auto tooBig = [&](std::uint64_t size) {
    return runtime::Error{path, "is " + std::to_string(size) + " bytes, more than the " +
                                    std::to_string(maxBytes) +
                                    " bytes it may hold; it was not read"};
  };
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return tooBig(static_cast<std::uint64_t>(st.st_size));
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return runtime::Error{path, "cannot read: " + reason(err)};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // A file still growing while it is read.
    if (text.size() > maxBytes) {
      ::close(fd);
      return tooBig(text.size());
    }
  }
  ::close(fd);
  return text;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string OpenToOthers(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return {};
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

runtime::Result<void> ReplaceFile(const std::string& path, const std::string& bytes,
                                  mode_t newMode) {
  fs::path target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    if (fs::path resolved = fs::canonical(target, ec); !ec) target = resolved;
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  mode_t mode = newMode;
  bool existed = false;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return runtime::Error{path, "is a directory"};
    // The owner's bits as they were; a file that others could read or change stops being so.
    mode = st.st_mode & 0700;
    existed = true;
  } else if (errno != ENOENT) {
    return runtime::Error{path, "cannot stat: " + reason(errno)};
  }

  removeLeftovers(dir, target);
  std::string temp = (dir / (tempPrefix(target) + "XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0)
    return runtime::Error{path, "cannot create a file in " + dir.string() + ": " + reason(errno)};

  auto fail = [&](const std::string& what, int err, bool open) -> runtime::Error {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return runtime::Error{path, what + ": " + reason(err)};
  };

  // mkostemp honours the umask; set the bits explicitly so a new file is exactly newMode.
  if (::fchmod(fd, mode) != 0) return fail("cannot set permissions", errno, true);
  // Keeping the owner matters only when root saves another user's file; anyone else may not
  // change it, and the new file is then simply ours, so a refusal is not an error.
  if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
    }
  }
  if (!writeAll(fd, bytes)) return fail("cannot write", errno, true);
  if (::fsync(fd) != 0) return fail("cannot sync", errno, true);
  if (::close(fd) != 0) return fail("cannot close", errno, false);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("cannot replace", errno, false);

  // The rename is durable only once the directory entry is on disk.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    const int rc = ::fsync(dirFd);
    const int err = errno;
    ::close(dirFd);
    if (rc != 0 && err != EINVAL)
      return runtime::Error{path, "saved, but the directory could not be synced: " + reason(err)};
  }
  return {};
}

}  // namespace config
