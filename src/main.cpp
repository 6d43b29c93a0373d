// Entry point: the command line, the logger, then the UI (Ready) and its event loop (Run).

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
// which owns the list of runs.
logger::Fields whatRuns(const tui::UI& ui) {
  // Every run of the session that had not ended, newest first.
  std::string run;
  for (auto r = ui.runs.rbegin(); r != ui.runs.rend(); ++r) {
    if ((*r)->ended()) continue;
    const auto snap = (*r)->status()->snapshot();
    run += (run.empty() ? "" : "; ") + tui::run::phaseSummary(snap) + " (sent " +
           std::to_string(snap.sent) + " of " + std::to_string(snap.workers) + ", accepted " +
           std::to_string(snap.accepted) + ", " + (*r)->run()->what().title + ")";
  }
  if (run.empty()) run = "none";
  // The program's own tasks and every run's: each run has a task group of its own.
  std::size_t tasks = ui.engine ? ui.engine->activeTasks() : 0;
  for (const auto& r : ui.runs) tasks += r->run()->activeTasks();
  return logger::Data("run", run, "tasks", tasks);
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

constexpr const char* kUsage = "Usage: salvo [-c FILE]  (salvo --help says more)";

// Where the files live, for --help; the log's directory in full, since it depends on where salvo
// is started.
std::string filesHelp() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  const std::string here = ec ? std::string("the working directory") : cwd.string();
  return "Files:\n"
         "  settings      the file named by -c (default config.yaml in the working directory):\n"
         "                the account's cookies and every setting; created (mode 0600) when\n"
         "                missing, rewritten by every Save and after a login\n"
         "  service.yaml  beside the settings file: the service's app_key, app_secret and\n"
         "                aurora_key (salvo never writes it)\n"
         "  log           log/card.log under the directory salvo is started in (now " +
         here +
         "/log),\n"
         "                JSON lines, rotated at 16 MiB with gzip-compressed backups\n";
}

// A refused command line: why, then the usage line; status 2.
int refuse(const std::string& why) {
  std::cerr << "salvo: " << why << '\n' << kUsage << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits it.
  logger::BlockEndSignals();
  CLI::App app{"salvo: buys a collection draw at the instant its sale opens", "salvo"};
  std::string configPath = "config.yaml";
  app.add_option("-c", configPath, "Path to your config file")
      ->capture_default_str()
      ->type_name("FILE")
      ->check([](const std::string& path) {
        return path.empty() ? std::string("the settings file name is empty") : "";
      });
  app.set_version_flag("--version", std::string("salvo ") + SALVO_VERSION);
  app.footer(filesHelp());
  // Options end at the first other argument; what is left is looked at below.
  app.prefix_command();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return refuse(e.what());
  }
  // Any argument left over: a settings file given without -c would otherwise be ignored and the
  // default one used (and created) in its place.
  if (auto rest = app.remaining(); !rest.empty()) {
    if (rest.front() == "--") rest.erase(rest.begin());
    if (!rest.empty()) {
      const std::string& first = rest.front();
      if (first.size() > 1 && first.front() == '-') return refuse("unknown option " + first);
      return refuse("unexpected argument \"" + first +
                    "\": the settings file goes after -c (salvo -c " + first + ")");
    }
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
