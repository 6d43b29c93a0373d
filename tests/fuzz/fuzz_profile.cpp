// The service profile (service.yaml beside the settings): any content loads or is an error.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "service/profile.hpp"

namespace {

// One directory for the whole run: the profile is read from a file.
const std::string& dir() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/salvo-fuzz-profile-XXXXXX";
    return std::string(::mkdtemp(tmpl) ? tmpl : "/tmp");
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = dir() + "/service.yaml";
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto loaded = service::Load(dir() + "/config.yaml");
  (void)loaded;
  return 0;
}
