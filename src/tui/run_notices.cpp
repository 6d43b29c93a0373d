/*
 * Decides, on each look at a run's status, whether a notice is due, and sends it to the terminal
 * and the webhook. Two flags remember what was already told, so a run gives at most one notice of
 * its first request and one of its end. The deciding part sees only callbacks and plain values;
 * the overload taking the UI builds those outlets once due() has said there is news.
 */
#include "tui/run_notices.hpp"

#include <cstdlib>
#include <utility>

#include "logger/logger.hpp"
#include "notify/webhook.hpp"
#include "tui/run/outcome.hpp"
#include "tui/ui.hpp"

namespace tui {

namespace {

// Holds the logger for as long as the POST takes.
asio::awaitable<void> postOnLoop(asio::io_context& loop, std::shared_ptr<logger::Logger> log,
                                 std::string url, std::string body) {
  co_await notify::postWebhook(loop, *log, std::move(url), std::move(body));
}

void tell(const notify::Notice& notice, const NoticeOutlets& out) {
  if (out.terminal) out.terminal(notify::terminalBytes(notice, out.insideTmux));
  if (!out.webhook.empty() && out.post)
    out.post(out.webhook, notify::webhookBody(notice, out.secrets));
}

}  // namespace

NoticeOutlets noticeOutlets(UI& ui) {
  NoticeOutlets out;
  const char* tmux = std::getenv("TMUX");
  // A TMUX that is set but empty counts as being outside tmux.
  out.insideTmux = tmux != nullptr && *tmux != '\0';
  out.terminal = [app = ui.app](std::string bytes) { app->passThrough(std::move(bytes)); };
  out.webhook = ui.config->Notify.Webhook;
  out.secrets = config::SecretValues(ui.config->Account);
  // Keeps a reference to `ui`, so the outlets must not outlive it.
  out.post = [&ui](std::string url, std::string body) {
    ui.loop->spawn(postOnLoop(ui.loop->context(), ui.logger, std::move(url), std::move(body)),
                   "webhook");
  };
  return out;
}

bool RunNotices::due(const run::RunSnapshot& s) const {
  // Must stay the same two conditions as in observe(), or a notice would be skipped.
  return (!fired_ && s.sent > 0) || (!ended_ && s.finished());
}

void RunNotices::observe(const run::RunSnapshot& s, const NoticeOutlets& out) {
  const std::string name =
      (s.item.empty() ? "sale at " : "sale of " + s.item + " at ") + localDateTime(s.saleMs / 1000);
  if (!fired_ && s.sent > 0) {
    // Set before the outlets are called, so an outlet that throws cannot cause a second notice.
    fired_ = true;
    tell(run::firedNotice(s, name), out);
  }
  if (!ended_ && s.finished()) {
    ended_ = true;
    tell(run::endedNotice(s, name), out);
  }
}

void RunNotices::observe(UI& ui, const run::RunSnapshot& s) {
  if (due(s)) observe(s, noticeOutlets(ui));
}

}  // namespace tui
