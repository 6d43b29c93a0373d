// Entry point: the command line, the logger, then the UI (Ready) and its event loop (Run).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "logger/logger.hpp"
#include "tui/ui.hpp"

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
  // The screen says it too once it is open; this line stays after the program ends.
  if (const std::string trouble = log->trouble(); !trouble.empty())
    std::cerr << "salvo: no log is kept: " << trouble << '\n';
  auto ui = tui::Ready({tui::WithLogger(log), tui::WithConfig(configPath)});
  if (!ui) {
    std::cerr << ui.error().text() << '\n';
    log->error(ui.error().text());
    log->flush();
    return 1;
  }
  (*ui)->Run();

  // Ctrl+C: the terminal is back already. Background tasks end with the process, mid-request
  // or not, and nothing is saved at exit.
  log->flush();
  std::fflush(nullptr);
  std::_Exit(0);
}
