// Entry point: the command line, the logger, then the UI (Ready) and its event loop (Run).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "logger/end_signals.hpp"
#include "logger/logger.hpp"
#include "tui/modes/run_screen.hpp"
#include "tui/ui.hpp"

namespace {

// What the program was doing, for the record of a signal that ends it; on the interface thread,
// which owns the run on screen.
logger::Fields whatRuns(const tui::UI& ui) {
  std::string run = "none";
  if (ui.currentRun) {
    const auto snap = ui.currentRun->status()->snapshot();
    run = tui::run::phaseSummary(snap) + " (sent " + std::to_string(snap.sent) + " of " +
          std::to_string(snap.workers) + ", accepted " + std::to_string(snap.accepted) + ")";
  }
  return logger::Data("run", run, "tasks", ui.engine ? ui.engine->activeTasks() : 0);
}

// Asks the interface thread, which may be stuck: the record is written without it then.
logger::Fields askWhatRuns(const std::shared_ptr<tui::UI>& ui) {
  auto answer = std::make_shared<std::promise<logger::Fields>>();
  auto fields = answer->get_future();
  ui->app->queueUpdate([ui, answer] { answer->set_value(whatRuns(*ui)); });
  if (fields.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready)
    return fields.get();
  return logger::Data("run", "unknown: the interface did not answer");
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits it.
  logger::BlockEndSignals();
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

  auto log = logger::New(logger::kFileName, true, true);
  // The screen says it too once it is open; this line stays after the program ends.
  if (const std::string trouble = log->trouble(); !trouble.empty())
    std::cerr << "salvo: no log is kept: " << trouble << '\n';
  auto ui = tui::Ready({tui::WithLogger(log), tui::WithConfig(configPath)});
  if (!ui) {
    // The settings file or the service profile will not do; neither was changed.
    std::cerr << ui.error().text() << '\n';
    log->error(ui.error().text());
    log->flush();
    return 2;
  }
  logger::WatchEndSignals(
      log, [ui = *ui] { return askWhatRuns(ui); }, [app = (*ui)->app] { app->restoreTerminal(); });
  (*ui)->Run();

  // Ctrl+C: the terminal is back already. Background tasks end with the process, mid-request
  // or not, and nothing is saved at exit.
  log->flush();
  std::fflush(nullptr);
  std::_Exit(0);
}
