#include "emulator_fixture.hpp"

#include <gtest/gtest.h>

namespace salvo_test {

namespace {

std::unique_ptr<Emulator> g_emulator;
std::string g_problem = "the emulator environment did not run";
bool g_skipped = false;

// One emulator for the whole binary: starting it costs a certificate and a Python start-up.
class EmulatorEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string netns = enterPrivateNetwork();
    if (!netns.empty() && ::geteuid() != 0) {
      g_skipped = true;
      g_problem =
          "integration tests bind port 443 on loopback: run them as root or where user namespaces "
          "are allowed (" +
          netns + ")";
      return;
    }
    if (!netns.empty())
      std::fprintf(stderr, "emulator: on the machine's loopback (%s)\n", netns.c_str());
    // The key log lets a test read back a packet capture of its own run.
    Emulator::Options options;
    options.keyLog = true;
    auto started = Emulator::start(options);
    if (!started) {
      g_problem = started.error().text();
      return;
    }
    g_emulator = std::move(started).value();
    g_problem.clear();
  }
  void TearDown() override { g_emulator.reset(); }
};

[[maybe_unused]] auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new EmulatorEnvironment);

}  // namespace

Emulator* emulator() {
  return g_emulator.get();
}
const std::string& emulatorProblem() {
  return g_problem;
}
bool emulatorSkipped() {
  return g_skipped;
}

}  // namespace salvo_test
