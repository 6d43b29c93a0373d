#pragma once
/// Tells the user that a run fired and how it ended: the terminal's bell and desktop notice, and
/// the webhook of the settings. Interface thread only.

#include <functional>
#include <string>
#include <vector>

#include "tui/run/run_status.hpp"

namespace tui {

class UI;

/// Where a notice goes; built from the UI by noticeOutlets(), faked in tests.
struct NoticeOutlets {
  std::function<void(std::string bytes)> terminal;  // written after the next frame
  bool insideTmux = false;
  std::string webhook;               // the settings' URL; empty: none
  std::vector<std::string> secrets;  // values the webhook's body must never show
  /// Sends the body to the webhook on the network loop; never waits for it.
  std::function<void(std::string url, std::string body)> post;
};

/// The outlets of `ui`: its terminal (through tmux when $TMUX is set), the settings' webhook,
/// and a POST on its network loop whose failure is a warn record.
NoticeOutlets noticeOutlets(UI& ui);

/// The notices of one run: the first time its status shows a request sent, and the first time
/// it shows the run finished (both in one look when it ended between two).
class RunNotices {
 public:
  void observe(const run::RunSnapshot& s, const NoticeOutlets& out);
  /// The same through the outlets of `ui`, built only when there is something to tell.
  void observe(UI& ui, const run::RunSnapshot& s);

 private:
  bool due(const run::RunSnapshot& s) const;
  bool fired_ = false, ended_ = false;
};

}  // namespace tui
