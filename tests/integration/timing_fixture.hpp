#pragma once
// The fixture of the best-address, clock-offset and health-check tests: the emulator with its
// service.yaml loaded as the profile, a network loop on its own thread, and a log to read back.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "emulator_fixture.hpp"
#include "logger/logger.hpp"
#include "service/profile.hpp"

namespace salvo_test {

class TimingTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/salvo-timing-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = logger::New("card.log", true, false, {.directory = (dir_ / "log").string()});
    auto loaded = service::Load(emu().info().stateDir + "/config.yaml");
    ASSERT_TRUE(loaded) << loaded.error().text();
    profile_ = std::make_shared<service::Profile>(loaded->profile);
    thread_ = std::thread([this] { loop_.run(); });
  }
  void TearDown() override {
    work_.reset();
    if (thread_.joinable()) thread_.join();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  /// Runs `task` on the loop and waits for its value.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    return *asio::co_spawn(loop_, wrapped(std::move(task)), asio::use_future).get();
  }

  /// Every record written so far, keys in the order written.
  std::vector<nlohmann::ordered_json> records() {
    log_->flush();
    std::vector<nlohmann::ordered_json> out;
    std::ifstream in(dir_ / "log" / "card.log");
    for (std::string line; std::getline(in, line);)
      out.push_back(nlohmann::ordered_json::parse(line, nullptr, false));
    return out;
  }
  std::vector<nlohmann::ordered_json> records(const std::string& msg) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& r : records())
      if (r.value("msg", "") == msg) out.push_back(r);
    return out;
  }

  /// A control command of the emulator's DNS and SNTP side.
  json net(const std::string& command, const json& payload = json::object()) {
    return emu().must("POST", "/control/net/" + command, payload);
  }
  /// "ip:port" of one of the emulator's resolvers: full, rotating, large, silent, nxdomain.
  std::string resolver(const std::string& kind) {
    return "127.0.0.1:" + std::to_string(emu().info().raw["net"]["dns"][kind].get<int>());
  }

  std::filesystem::path dir_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<service::Profile> profile_;
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread thread_;
};

}  // namespace salvo_test
