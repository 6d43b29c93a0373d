// Start-up: the options of `Ready`, the construction of the UI in its fixed order, and `Run`.

#include <filesystem>
#include <utility>

#include "config/config.hpp"
#include "config/file.hpp"
#include "logger/logger.hpp"
#include "login/option.hpp"
#include "request/option.hpp"
#include "tui/modes/purchase.hpp"
#include "tui/run/run.hpp"
#include "tui/ui.hpp"

namespace tui {

namespace {

// The run's address chooser: the best-address selection ends at `stopAt` of the service clock.
asio::awaitable<std::optional<std::string>> chooseBestAddress(std::shared_ptr<BestAddress> best,
                                                              runtime::TimePoint stopAt) {
  const auto addr = co_await best->selectBestIP(stopAt);
  if (!addr) co_return std::nullopt;
  co_return addr->to_string();
}

}  // namespace

Option WithLogger(std::shared_ptr<logger::Logger> log) {
  return [log = std::move(log)](UI& ui) -> runtime::Result<void> {
    ui.logger = log;
    return {};
  };
}

Option WithConfig(std::string path) {
  return [path = std::move(path)](UI& ui) -> runtime::Result<void> {
    ui.fileName = path;
    // Whatever it holds, the first save would overwrite the signing values.
    if (service::IsProfile(path))
      return runtime::Error{path,
                            "is a service profile, not a settings file: it was left as it "
                            "is; give -c the settings file (service.yaml lies beside it)"};
    // A save killed before its rename left a copy of the credentials beside the file.
    config::RemoveLeftovers(path);
    auto cfg = config::Read(path);
    if (!cfg) return cfg.error();
    ui.config = std::make_shared<config::Config>(std::move(*cfg));
    if (const std::string mode = config::OpenToOthers(path); !mode.empty())
      ui.startWarnings.push_back(path + " is open to other users (mode " + mode +
                                 "): the next save writes it 0600");
    // The service profile lives beside the settings file.
    auto loaded = service::Load(path);
    if (!loaded) return loaded.error();
    ui.profile = std::make_shared<const service::Profile>(std::move(loaded->profile));
    // In full: beside a relative -c path the directory would otherwise read as nothing.
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(loaded->file, ec);
    ui.profileFile = ec ? loaded->file : full.lexically_normal().string();
    ui.profileFound = loaded->found;
    for (auto& w : loaded->warnings) ui.startWarnings.push_back(std::move(w));
    return {};
  };
}

Option WithProfile(std::shared_ptr<const service::Profile> profile) {
  return [profile = std::move(profile)](UI& ui) -> runtime::Result<void> {
    if (profile) {
      ui.profile = profile;
      ui.profileFound = true;
    }
    return {};
  };
}

UI::~UI() {
  // Tasks refer to the UI: end them before any member goes.
  if (loop) loop->stop();
  // The logger may outlive the UI: its hooks must not keep the interface (whose queued updates
  // hold timers of this loop) past the loop's end.
  if (logger) {
    logger->setTroubleHook({});
    logger->setFatalHook({});
  }
}

runtime::Result<std::shared_ptr<UI>> Ready(std::initializer_list<Option> options) {
  return Ready(Platform{}, options);
}

runtime::Result<std::shared_ptr<UI>> Ready(const Platform& platform,
                                           std::initializer_list<Option> options) {
  std::shared_ptr<UI> ui(new UI());
  ui->localClock = platform.clock ? platform.clock : runtime::systemClock();
  ui->serviceClock = std::make_unique<runtime::ServiceClock>(ui->localClock);
  ui->loop = std::make_unique<runtime::Loop>("net-loop");

  // The terminal and the views come first: the options below may fail, and a screen is what
  // reports it.
  ui->app = platform.backend ? std::make_shared<widgets::Application>(platform.backend)
                             : std::make_shared<widgets::Application>();
  ui->headerLeft = defaultHeaderLeft();
  ui->headerMiddleLeft = defaultHeaderMiddleLeft();
  ui->headerMiddle = defaultHeaderMiddle();
  ui->headerMiddleRight = defaultHeaderMiddleRight();
  ui->headerRight = defaultHeaderRight();
  ui->footerLeft = defaultFooterLeft();
  ui->footerMiddleLeft = defaultFooterMiddleLeft();
  ui->footerMiddleRight = defaultFooterMiddleRight();
  ui->footerRight = defaultFooterRight(ui->localClock->now());

  // The home menu does not depend on the settings, which are not read yet.
  ui->header = newHeader(*ui);
  ui->footer = newFooter(*ui);
  ui->content = ui->home();
  ui->layout = newLayout(*ui);

  // In the order given: the logger first, so that what the settings file says can be logged.
  for (const auto& option : options) {
    if (!option) continue;
    if (auto applied = option(*ui); !applied) return applied.error();
  }
  if (!ui->logger) ui->logger = logger::New(logger::kFileName, true, true);
  if (!ui->config) ui->config = std::make_shared<config::Config>();
  if (!ui->profile) ui->profile = std::make_shared<const service::Profile>();
  // Before anything is logged that could carry them.
  ui->logger->hideValues(config::SecretValues(ui->config->Account));
  for (const auto& warning : ui->startWarnings) ui->logger->warn(warning);
  ui->startWarnings.clear();
  // A fatal record hands the terminal back before the process ends.
  ui->logger->setFatalHook([app = ui->app] { app->restoreTerminal(); });
  // Nobody reads a log that cannot be written: the screen says so while it lasts.
  ui->logger->setTroubleHook([ui = ui.get()](const std::string& trouble) {
    ui->app->queueUpdateDraw([ui, trouble] { ui->showLogTrouble(trouble); });
  });
  ui->showLogTrouble(ui->logger->trouble());
  ui->loop->setErrorHandler(
      [log = ui->logger](const runtime::Error& e) { log->error(e.text(), logger::Fields{}); });

  ui->request =
      request::New({request::WithConfig(ui->config), request::WithLogger(ui->logger),
                    request::WithProfile(ui->profile), request::WithLoop(ui->loop->context()),
                    request::WithClock(ui->localClock)});
  ui->request->setAccount(ui->config->Account);
  // Without a session cookie no call is needed to know: the home screen says so at once.
  if (ui->config->Account.cookies.SESSDATA.empty()) ui->account = UI::Account::LoggedOut;
  // The home menu was built before the settings were read; now it can say what they lack.
  ui->applyContent(ui->home());

  // The best-address selection and the run engine, which pins its clients to that address.
  BestAddressContext best;
  best.loop = &ui->loop->context();
  best.profile = ui->profile;
  best.log = ui->logger;
  best.clock = ui->localClock;
  best.serviceClock = ui->serviceClock.get();
  best.footerMiddleLeft = footerPaint(*ui, ui->footerMiddleLeft);
  best.footerMiddleRight = footerPaint(*ui, ui->footerMiddleRight);
  best.ipResults = ui->ipResults;
  ui->bestAddress = std::make_shared<BestAddress>(std::move(best));
  ui->engine = std::make_unique<run::Engine>(run::Engine::Deps{
      *ui->loop, *ui->serviceClock, ui->config, ui->logger, ui->request, ui->couponUsable,
      run::noView(), [best = ui->bestAddress](runtime::TimePoint stopAt) {
        return chooseBestAddress(best, stopAt);
      }});

  // The login gives the settings a device id when they have none.
  ui->login = login::Ready({login::WithLogger(ui->logger), login::WithConfig(ui->config),
                            login::WithProfile(ui->profile), login::WithLoop(ui->loop->context()),
                            login::WithClock(ui->localClock)});
  if (!ui->login->createdBuvid.empty())
    ui->logger->warn("已设置设备ID", logger::Data("buvid", ui->login->createdBuvid));

  // Tests of the screens alone start none of them, so that nothing is sent anywhere.
  if (platform.startTasks) {
    ui->flashTimer();
    ui->flashTimeOffset();
    ui->updateUserInfo();
    ui->updatePrivileges();
  }
  return ui;
}

void UI::show() {
  app->setRoot(layout, true);
  app->setFocus(content);
  app->enableMouse(true);
}

void UI::Run() {
  show();
  auto result = app->run();
  if (!result) logger->fatal(result.error().text());
}

}  // namespace tui
