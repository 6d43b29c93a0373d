#pragma once
/// Whole-file reading and atomic replacement, for the settings file and the service profile.

#include <sys/types.h>
#include <string>

#include "runtime/result.hpp"

namespace config {

/// The whole content of `path`; an Error (origin: the path) with the system's reason otherwise.
runtime::Result<std::string> ReadFile(const std::string& path);

/// Removes the temporary files that a killed ReplaceFile of `path` left beside it (they may hold
/// a copy of the credentials).
void RemoveLeftovers(const std::string& path);

/// Replaces the content of `path` with `bytes` so that a crash, a kill or a full disk at any point
/// leaves either the old file or the new one, never a mix: a temporary file in the same directory
/// is written, synced and renamed over `path`, then the directory is synced. An existing file
/// keeps its permission bits (and owner, where allowed); a new one gets `newMode`. A symbolic link
/// at `path` is followed, so the file it points to is replaced and the link stays.
runtime::Result<void> ReplaceFile(const std::string& path, const std::string& bytes,
                                  mode_t newMode);

}  // namespace config
