/*
 * Acts as a terminal held in memory: input is injected by calls, and frames are stored for
 * inspection instead of being shown. Injected events queue in pending_ and raise an eventfd
 * counter, which wakes whoever polls inputFds and then calls readEvents. In the other direction,
 * present stores the newest frame and wakes waitForFrame. One mutex guards the shared state, so
 * injecting and inspecting can happen on a different thread from the one reading and presenting.
 */
#include "widgets/headless.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace widgets {

HeadlessBackend::HeadlessBackend(int width, int height)
    : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), width_(width), height_(height) {}

HeadlessBackend::~HeadlessBackend() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void HeadlessBackend::push(Event event) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(event);
  }
  // The event is queued before the counter is raised, so a reader woken by it finds the event
  // there.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
}

void HeadlessBackend::injectKey(KeyEvent key) {
  push(key);
}

void HeadlessBackend::injectText(std::string_view text) {
  for (char32_t cp : decodeUtf8(text)) {
    if (cp == '\n')
      injectKey(Key::Enter);
    else if (cp == '\t')
      injectKey(Key::Tab);
    else
      injectRune(cp);
  }
}

// Line breaks inside the paste still arrive as Enter keys between the two markers, and readEvents
// may deliver the sequence in several batches.
void HeadlessBackend::injectPaste(std::string_view text) {
  injectKey(Key::PasteStart);
  injectText(text);
  injectKey(Key::PasteEnd);
}

void HeadlessBackend::injectClick(int x, int y) {
  push(MouseEvent{MouseAction::LeftDown, x, y});
}

void HeadlessBackend::injectWheel(int x, int y, bool up) {
  push(MouseEvent{up ? MouseAction::WheelUp : MouseAction::WheelDown, x, y});
}

void HeadlessBackend::resize(int width, int height) {
  {
    std::lock_guard lock(mutex_);
    width_ = width;
    height_ = height;
  }
  // The new size is stored first, so a handler of this event gets it from size(). The lock is
  // released by now because push takes mutex_ itself.
  push(ResizeEvent{});
}

void HeadlessBackend::failStartWith(std::string message) {
  std::lock_guard lock(mutex_);
  startError_ = std::move(message);
}

// Returns a copy, which stays consistent while later frames arrive; separate calls to the other
// readers may each see a different frame.
CellBuffer HeadlessBackend::frame() const {
  std::lock_guard lock(mutex_);
  return frame_;
}

std::string HeadlessBackend::rowText(int y) const {
  std::lock_guard lock(mutex_);
  return frame_.rowText(y);
}

std::string HeadlessBackend::text() const {
  std::lock_guard lock(mutex_);
  return frame_.text();
}

std::optional<Point> HeadlessBackend::find(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  return frame_.find(needle);
}

Cell HeadlessBackend::cellAt(int x, int y) const {
  std::lock_guard lock(mutex_);
  return frame_.at(x, y);
}

std::optional<Point> HeadlessBackend::cursor() const {
  std::lock_guard lock(mutex_);
  return frame_.cursor;
}

int HeadlessBackend::frameCount() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

bool HeadlessBackend::mouseEnabled() const {
  std::lock_guard lock(mutex_);
  return mouse_;
}

bool HeadlessBackend::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool HeadlessBackend::waitForFrame(const std::function<bool(const CellBuffer&)>& pred,
                                   std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate runs with mutex_ held, so it must use the buffer it is given and not call back
  // into this object. Only the newest frame is tested, so one that is quickly replaced can be
  // missed; on timeout the result is false.
  return presented_.wait_for(lock, limit, [&] { return frames_ > 0 && pred(frame_); });
}

runtime::Result<void> HeadlessBackend::start() {
  std::lock_guard lock(mutex_);
  if (startError_) return runtime::Error{"terminal", *startError_};
  if (wakeFd_ < 0) return runtime::Error{"terminal", "cannot make the input descriptor"};
  started_ = true;
  return {};
}

void HeadlessBackend::stop() {
  std::lock_guard lock(mutex_);
  started_ = false;
}

std::vector<int> HeadlessBackend::inputFds() const {
  return {wakeFd_};
}

std::vector<Event> HeadlessBackend::readEvents() {
  std::uint64_t count = 0;
  // Draining the counter comes before taking the events. An event pushed in between costs at most
  // one empty read later; in the opposite order its wake-up could be erased while it still waited
  // in the queue.
  [[maybe_unused]] auto n = read(wakeFd_, &count, sizeof count);
  std::lock_guard lock(mutex_);
  std::vector<Event> events(pending_.begin(), pending_.end());
  pending_.clear();
  return events;
}

Point HeadlessBackend::size() const {
  std::lock_guard lock(mutex_);
  return Point{width_, height_};
}

void HeadlessBackend::passThrough(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  passedThrough_ += bytes;
}

std::string HeadlessBackend::passedThrough() const {
  std::lock_guard lock(mutex_);
  return passedThrough_;
}

void HeadlessBackend::present(const CellBuffer& frame) {
  {
    std::lock_guard lock(mutex_);
    frame_ = frame;
    ++frames_;
  }
  presented_.notify_all();
}

void HeadlessBackend::setMouse(bool on) {
  std::lock_guard lock(mutex_);
  mouse_ = on;
}

}  // namespace widgets
