#pragma once
/// The service profile: facts about the service that are not account settings (service.yaml).

#include <map>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace service {

struct Profile {
  std::string api_host = "api.bilibili.com";
  std::string passport_host = "passport.bilibili.com";
  std::string pay_host = "pay.bilibili.com";
  std::string web_origin = "https://www.bilibili.com";
  std::string cert_name = "*.bilibili.com";
  // Signing values belong to the user's configuration; none is built in.
  std::string app_key;
  std::string app_secret;
  std::string aurora_key;
  std::string contact_email = "salvo@localhost";
  std::string logo_url;
  std::vector<std::string> dns_resolvers = {"223.5.5.5:53", "119.29.29.29:53", "8.8.8.8:53",
                                            "1.1.1.1:53", "114.114.114.114:53"};
  std::string ntp_server = "ntp.aliyun.com:123";
  std::string ca_file;
  std::map<std::string, std::string> resolve;
};

/// What loading the profile found: the profile, and warnings for the log (never the secrets).
struct Loaded {
  Profile profile;
  std::vector<std::string> warnings;
  /// Where the file is looked for, and whether it was there.
  std::string file;
  bool found = false;
};

/// The signing values the profile lacks, by key name ("app_key", …), in file order.
std::vector<std::string> missingSigningValues(const Profile& profile);

/// Where the profile of the settings file `settingsPath` is: "service.yaml" beside it.
std::string ProfilePath(const std::string& settingsPath);

/// Whether `settingsPath` names a service profile rather than settings: the profile beside it
/// (through any link), or a file named "service.yaml" wherever it is. Saving settings there would
/// overwrite the signing values.
bool IsProfile(const std::string& settingsPath);

/// Reads "service.yaml" in the directory of `settingsPath`. A missing file gives the defaults and
/// a warning; a file that is not valid YAML, has a value of the wrong type or is larger than
/// config::kMaxFileBytes is an Error.
runtime::Result<Loaded> Load(const std::string& settingsPath);

}  // namespace service
