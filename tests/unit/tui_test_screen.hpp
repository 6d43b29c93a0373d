#pragma once
// A UI on the headless backend with its settings, profile and log in a temp directory, and no
// start-up tasks (so nothing is sent anywhere).

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "tui/ui.hpp"
#include "widgets/widgets.hpp"

namespace tui_test {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Screen {
  std::filesystem::path dir;
  std::shared_ptr<widgets::HeadlessBackend> backend;
  std::shared_ptr<logger::Logger> log;
  std::shared_ptr<tui::UI> ui;

  /// `fail`: the terminal cannot be used (the first turn is then left to the test).
  explicit Screen(int width = 120, int height = 40, std::shared_ptr<runtime::Clock> clock = nullptr,
                  std::string fail = {}, std::filesystem::path at = {}) {
    if (at.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "salvo-tui-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
      dir = tmpl;
    } else {
      dir = at;
      std::filesystem::create_directories(dir);
    }
    backend = std::make_shared<widgets::HeadlessBackend>(width, height);
    if (!fail.empty()) backend->failStartWith(fail);
    logger::RotationOptions rotation;
    rotation.directory = (dir / "log").string();
    log = logger::New("card.log", true, true, rotation);
    // Never the real service: every host is a loopback name nothing is sent to.
    auto profile = std::make_shared<service::Profile>();
    profile->api_host = "api.salvo.test";
    profile->passport_host = "passport.salvo.test";
    profile->pay_host = "pay.salvo.test";
    // A screen that does send (a list after Save scans for activities) meets a refused
    // connection on loopback, never a name lookup that would leave the machine.
    for (const auto& host : {profile->api_host, profile->passport_host, profile->pay_host})
      profile->resolve[host] = "127.0.0.1";
    // Signing values of no service: the home screen has nothing to say about the profile.
    profile->app_key = "test-app-key";
    profile->app_secret = "test-app-secret";
    profile->aurora_key = "test-aurora-key";
    auto r = tui::Ready(
        tui::Platform{backend, std::move(clock), false},
        {tui::WithLogger(log), tui::WithConfig(settingsPath()), tui::WithProfile(profile)});
    if (!r) throw std::runtime_error(r.error().text());
    ui = *r;
    if (!fail.empty()) return;
    ui->show();
    ui->app->step();
  }
  ~Screen() {
    ui.reset();
    log.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string settingsPath() const { return (dir / "config.yaml").string(); }
  std::string logText() {
    log->flush();
    return readFile(dir / "log" / "card.log");
  }

  /// Runs turns of the interface loop until nothing more is queued.
  void settle() {
    for (int i = 0; i < 3; ++i) ui->app->step();
  }
  void press(char32_t rune) {
    backend->injectRune(rune);
    settle();
  }
  void press(widgets::Key key) {
    backend->injectKey(key);
    settle();
  }
};

}  // namespace tui_test
