/*
 * Gives a run its own client copy, task group and status, and hands its result texts to the sink
 * set at that moment. The sink may be swapped from any thread, so a mutex guards it; the other
 * members are set once, at construction.
 */
#include "tui/run/run.hpp"

#include <utility>

#include "request/option.hpp"
#include "runtime/task_group.hpp"

namespace tui::run {

namespace {
class NoView final : public RunView {
 public:
  void showResult(const std::string&) override {}
  void showCards(const std::string&) override {}
};
}  // namespace

RunView& noView() {
  static NoView view;
  return view;
}

std::shared_ptr<Run> Run::make(runtime::Loop& loop, What what, const request::Request& base,
                               std::int64_t saleMs) {
  // The constructor is private, so make_shared could not reach it.
  return std::shared_ptr<Run>(
      new Run(std::move(what), request::RunCopy(base), runtime::TaskGroup::make(loop), saleMs));
}

Run::Run(What what, std::shared_ptr<request::Request> client,
         std::shared_ptr<runtime::TaskGroup> tasks, std::int64_t saleMs)
    : what_(std::move(what)),
      client_(std::move(client)),
      tasks_(std::move(tasks)),
      status_(std::make_shared<RunStatus>(saleMs)) {}

Run::~Run() = default;

std::size_t Run::activeTasks() const {
  return tasks_->active();
}

void Run::cancel() {
  status_->cancel();
  tasks_->cancel();
}

void Run::showTo(Sink sink) {
  std::lock_guard lock(sinkMutex_);
  sink_ = std::move(sink);
}

void Run::showResult(const std::string& text) {
  show(text);
}

void Run::showCards(const std::string& text) {
  show(text);
}

void Run::show(const std::string& text) {
  Sink sink;
  {
    std::lock_guard lock(sinkMutex_);
    // Copied out so that it is called without the lock: a sink that called showTo would otherwise
    // deadlock on the mutex.
    sink = sink_;
  }
  if (sink) sink(text);
}

}  // namespace tui::run
