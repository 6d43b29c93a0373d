#pragma once
/// The service profile that points salvo's clients at the running emulator.

#include <memory>

#include "emulator_fixture.hpp"
#include "service/profile.hpp"

namespace salvo_test {

/// Hosts, CA and signing keys of the emulator; names resolve to its first address.
inline std::shared_ptr<service::Profile> emulatorProfile(const EmulatorInfo& i, const json& keys) {
  auto p = std::make_shared<service::Profile>();
  p->api_host = i.apiHost;
  p->passport_host = i.passportHost;
  p->pay_host = i.payHost;
  p->web_origin = i.webOrigin;
  p->cert_name = i.certName;
  p->ca_file = i.caFile;
  p->app_key = keys["app_key"];
  p->app_secret = keys["app_secret"];
  p->aurora_key = keys["aurora_key"];
  p->logo_url = "https://img.salvo.test/logo.png";
  for (const auto& host : {i.apiHost, i.passportHost, i.payHost})
    p->resolve[host] = i.addresses.at(0);
  return p;
}

inline std::shared_ptr<service::Profile> emulatorProfile(const Emulator& emu) {
  return emulatorProfile(emu.info(), emu.keys());
}

}  // namespace salvo_test
