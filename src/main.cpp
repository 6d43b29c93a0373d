// Entry point: the command line, the logger, the settings file and the service profile.

#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "config/config.hpp"
#include "logger/logger.hpp"
#include "service/profile.hpp"

int main(int argc, char** argv) {
  CLI::App app{"salvo: buys a collection draw at the instant its sale opens"};
  std::string configPath = "config.yaml";
  app.add_option("-c", configPath, "Path to your config file")->capture_default_str();
  // Options end at the first other argument; everything from there on is ignored.
  app.prefix_command();
  app.failure_message(CLI::FailureMessage::help);
  try {
    app.parse(argc, argv);
    // prefix_command also lets unknown options through: the first leftover tells.
    const auto rest = app.remaining();
    if (!rest.empty() && rest.front().size() > 1 && rest.front().front() == '-' &&
        rest.front() != "--")
      throw CLI::ExtrasError({rest.front()});
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  auto log = logger::New("card.log", true, true);

  auto cfg = config::Read(configPath);
  if (!cfg) {
    std::cerr << cfg.error().text() << '\n';
    log->error(cfg.error().text());
    return 1;
  }
  auto profile = service::Load(configPath);
  if (!profile) {
    std::cerr << profile.error().text() << '\n';
    log->error(profile.error().text());
    return 1;
  }
  for (const auto& warning : profile->warnings) log->warn(warning);

  log->info("salvo started", logger::Data("config", configPath));
  return 0;
}
