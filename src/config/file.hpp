#pragma once
/// Whole-file reading and atomic replacement, for the settings file and the service profile.

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "runtime/result.hpp"

namespace config {

/// The most a settings file or a service profile may hold. Both are a few kilobytes; a file of
/// megabytes is not one of them, and decoding it would take seconds and gigabytes.
inline constexpr std::size_t kMaxFileBytes = 256 * 1024;

/// The whole content of `path`, a regular file of at most `maxBytes`; an Error (origin: the path)
/// with the reason otherwise. A FIFO or a device is refused without being read from.
runtime::Result<std::string> ReadFile(const std::string& path,
                                      std::size_t maxBytes = kMaxFileBytes);

/// Whether `a` and `b` are one file, links followed; false when either cannot be found.
bool SameFile(const std::string& a, const std::string& b);

/// When `path` lets users other than its owner in (group or others may read or write it): its
/// permission bits as octal text, "0644"; else, or when it cannot be found, empty.
std::string OpenToOthers(const std::string& path);

/// Removes the temporary files that a killed ReplaceFile of `path` left beside it (they may hold
/// a copy of the credentials).
void RemoveLeftovers(const std::string& path);

/// Replaces the content of `path` with `bytes` so that a crash, a kill or a full disk at any point
/// leaves either the old file or the new one, never a mix: a temporary file in the same directory
/// is written, synced and renamed over `path`, then the directory is synced. An existing file
/// keeps its owner's permission bits (and its owner, where allowed) and loses those of group and
/// others: it holds credentials. A new one gets `newMode`. A symbolic link at `path` is followed,
/// so the file it points to is replaced and the link stays.
runtime::Result<void> ReplaceFile(const std::string& path, const std::string& bytes,
                                  mode_t newMode);

}  // namespace config
