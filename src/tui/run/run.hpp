#pragma once
/// One started run: what it is, its own copy of the client, its own task group, its status, and
/// where its results go. The screen side (modes::RunScreens) follows it; the loop side (the engine,
/// the play runs) works for it.
//
// A run owns its world: nothing it sends goes out on another run's client, a cancel ends exactly
// its tasks, and its results reach only the screen that follows it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tui/run/purchase_plan.hpp"
#include "tui/run/run_view.hpp"
#include "tui/run/run_status.hpp"

namespace request {
class Request;
}
namespace runtime {
class Loop;
class TaskGroup;
}  // namespace runtime

namespace tui::run {

/// A view that drops what it is given: for an engine whose every run has a view of its own.
RunView& noView();

class Run final : public RunView {
 public:
  /// What a run is, for the home screen and the check for a second run of the same sale.
  struct What {
    std::string title;  // "Lottery 新年抽卡 (lottery 109736)", say
    std::string key;    // the same key: the same sale ("lottery:109736", "card:434200710217808")
  };

  /// A run on `loop`, working on a copy of `base` made now, firing at `saleMs` (service time).
  static std::shared_ptr<Run> make(runtime::Loop& loop, What what, const request::Request& base,
                                   std::int64_t saleMs);
  ~Run() override;

  const What& what() const { return what_; }
  /// The run's own client: every id the run writes goes on it, never on the base client.
  const std::shared_ptr<request::Request>& client() const { return client_; }
  /// The run's own tasks: every task of the run starts here.
  const std::shared_ptr<runtime::TaskGroup>& tasks() const { return tasks_; }
  const std::shared_ptr<RunStatus>& status() const { return status_; }
  /// How many of the run's tasks are running.
  std::size_t activeTasks() const;

  /// Ends exactly this run's tasks; its status says it was cancelled. Any thread.
  void cancel();

  /// Where the run's results go (the interface's queue to the screen that follows it). Any
  /// thread; none drops them.
  using Sink = std::function<void(const std::string& text)>;
  void showTo(Sink sink);
  void showResult(const std::string& text) override;
  void showCards(const std::string& text) override;

 private:
  Run(What what, std::shared_ptr<request::Request> client,
      std::shared_ptr<runtime::TaskGroup> tasks, std::int64_t saleMs);
  void show(const std::string& text);

  What what_;
  std::shared_ptr<request::Request> client_;
  std::shared_ptr<runtime::TaskGroup> tasks_;
  std::shared_ptr<RunStatus> status_;
  std::mutex sinkMutex_;
  Sink sink_;
};

}  // namespace tui::run
