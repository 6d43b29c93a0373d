// Reads service.yaml beside the settings file. The file is only ever read: the program has no
// reason to change what the user (or the emulator) put there.

#include "service/profile.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "config/file.hpp"

namespace service {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "service.yaml";

struct TextKey {
  const char* name;
  std::string Profile::*member;
  bool required;  // an empty value would break every request that uses it
};

constexpr TextKey kTextKeys[] = {
    {"api_host", &Profile::api_host, true},
    {"passport_host", &Profile::passport_host, true},
    {"pay_host", &Profile::pay_host, true},
    {"web_origin", &Profile::web_origin, true},
    {"cert_name", &Profile::cert_name, true},
    {"app_key", &Profile::app_key, false},
    {"app_secret", &Profile::app_secret, false},
    {"aurora_key", &Profile::aurora_key, false},
    {"contact_email", &Profile::contact_email, false},
    {"logo_url", &Profile::logo_url, false},
    {"ntp_server", &Profile::ntp_server, true},
    {"ca_file", &Profile::ca_file, false},
};

// "host:port" or "[v6]:port" with a port from 1 to 65535.
bool isHostPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
  } else if (host.find(':') != std::string_view::npos) {
    return false;  // a bare IPv6 address needs brackets to tell its colons from the port's
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

std::string where(const char* key, const YAML::Node& node) {
  std::string text = key;
  const YAML::Mark mark = node.Mark();
  if (!mark.is_null())
    text += " (line " + std::to_string(mark.line + 1) + ", column " +
            std::to_string(mark.column + 1) + ")";
  return text;
}

class Reader {
 public:
  Reader(std::string file, Profile& profile) : file_(std::move(file)), profile_(profile) {}

  // Applies one key of the file; false with error() set when its value is unusable.
  bool apply(const std::string& key, const YAML::Node& value, std::vector<std::string>& warnings) {
    if (value.IsNull()) return true;  // "key:" with nothing after it keeps the default
    for (const auto& k : kTextKeys) {
      if (key != k.name) continue;
      if (!value.IsScalar()) return fail(where(k.name, value) + ": expected a text");
      if (k.required && value.Scalar().empty())
        return fail(where(k.name, value) + ": must not be empty");
      profile_.*k.member = value.Scalar();
      return true;
    }
    if (key == "dns_resolvers") return resolvers(value);
    if (key == "resolve") return resolve(value);
    warnings.push_back("service profile " + file_ + ": unknown key \"" + key + "\" ignored");
    return true;
  }

  // Checks that need the whole profile.
  bool finish(const fs::path& dir) {
    if (!isHostPort(profile_.ntp_server))
      return fail("ntp_server: \"" + profile_.ntp_server + "\" is not host:port");
    if (!profile_.ca_file.empty()) {
      // A relative CA file is found beside the profile, wherever the program was started.
      fs::path ca = profile_.ca_file;
      if (ca.is_relative()) ca = dir / ca;
      profile_.ca_file = ca.string();
      struct stat st {};
      if (::stat(profile_.ca_file.c_str(), &st) != 0)
        return fail("ca_file " + profile_.ca_file + ": " + std::strerror(errno));
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool resolvers(const YAML::Node& value) {
    const char* key = "dns_resolvers";
    if (!value.IsSequence()) return fail(where(key, value) + ": expected a list of ip:port");
    std::vector<std::string> list;
    for (const auto& item : value) {
      if (!item.IsScalar() || !isHostPort(item.Scalar()))
        return fail(where(key, item) + ": expected ip:port, got \"" +
                    (item.IsScalar() ? item.Scalar() : std::string("a collection")) + "\"");
      list.push_back(item.Scalar());
    }
    if (list.empty()) return fail(where(key, value) + ": needs at least one resolver");
    profile_.dns_resolvers = std::move(list);
    return true;
  }

  bool resolve(const YAML::Node& value) {
    const char* key = "resolve";
    if (!value.IsMap()) return fail(where(key, value) + ": expected a mapping of host to address");
    std::map<std::string, std::string> map;
    for (const auto& entry : value) {
      if (!entry.first.IsScalar() || !entry.second.IsScalar() || entry.second.Scalar().empty())
        return fail(where(key, entry.first) + ": expected host: address");
      map[entry.first.Scalar()] = entry.second.Scalar();
    }
    profile_.resolve = std::move(map);
    return true;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::string file_;
  Profile& profile_;
  std::string error_;
};

// Names the signing values that are missing, never their contents.
void warnUnsigned(const Profile& profile, std::vector<std::string>& warnings) {
  std::string missing;
  for (const auto& name : missingSigningValues(profile)) {
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty())
    warnings.push_back("service profile has no " + missing +
                       ": requests that need a signature will be refused by the service");
}

}  // namespace

std::vector<std::string> missingSigningValues(const Profile& profile) {
  std::vector<std::string> missing;
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string*>{"app_key", &profile.app_key},
        {"app_secret", &profile.app_secret},
        {"aurora_key", &profile.aurora_key}})
    if (value->empty()) missing.push_back(name);
  return missing;
}

std::string ProfilePath(const std::string& settingsPath) {
  return (fs::path(settingsPath).parent_path() / kFileName).string();
}

bool IsProfile(const std::string& settingsPath) {
  if (fs::path(settingsPath).filename() == kFileName) return true;
  std::error_code ec;
  if (const fs::path target = fs::canonical(settingsPath, ec);
      !ec && target.filename() == kFileName)
    return true;
  return config::SameFile(settingsPath, ProfilePath(settingsPath));
}

runtime::Result<Loaded> Load(const std::string& settingsPath) {
  const fs::path dir = fs::path(settingsPath).parent_path();
  const std::string file = ProfilePath(settingsPath);
  Loaded loaded;
  loaded.file = file;

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) return runtime::Error{file, std::strerror(errno)};
    loaded.warnings.push_back("service profile " + file + " not found: using built-in defaults");
    warnUnsigned(loaded.profile, loaded.warnings);
    return loaded;
  }

  loaded.found = true;
  auto text = config::ReadFile(file);
  if (!text) return text.error();
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return runtime::Error{file, e.what()};
  }
  if (!root.IsNull() && !root.IsMap())
    return runtime::Error{file, "the service profile must be a YAML mapping"};

  Reader reader(file, loaded.profile);
  if (root.IsMap()) {
    for (const auto& entry : root) {
      if (!entry.first.IsScalar()) return runtime::Error{file, "keys must be texts"};
      if (!reader.apply(entry.first.Scalar(), entry.second, loaded.warnings))
        return runtime::Error{file, reader.error()};
    }
  }
  if (!reader.finish(dir.empty() ? fs::path(".") : dir))
    return runtime::Error{file, reader.error()};
  warnUnsigned(loaded.profile, loaded.warnings);
  return loaded;
}

}  // namespace service
