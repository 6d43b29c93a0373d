#include "widgets/application.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace widgets {

Application::Application() : Application(makeTerminalBackend()) {}

Application::Application(std::shared_ptr<Backend> backend)
    : backend_(std::move(backend)),
      uiThread_(std::this_thread::get_id()),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Application::~Application() {
  if (started_) backend_->stop();
  if (wakeFd_ >= 0) close(wakeFd_);
}

Application& Application::setRoot(WidgetPtr root, bool fullscreen) {
  root_ = std::move(root);
  fullscreen_ = fullscreen;
  dirty_ = true;
  return *this;
}

Application& Application::setFocus(const WidgetPtr& widget) {
  WidgetPtr previous = focused_;
  if (previous) previous->blur();
  focused_ = widget;
  if (widget) widget->focus([this](const WidgetPtr& w) { setFocus(w); });
  dirty_ = true;
  return *this;
}

Application& Application::enableMouse(bool on) {
  mouse_ = on;
  if (started_) backend_->setMouse(on);
  return *this;
}

Point Application::size() const {
  return backend_->size();
}

void Application::stop() {
  stopping_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
}

void Application::queueUpdate(std::function<void()> fn) {
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(std::move(fn));
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
}

void Application::queueUpdateDraw(std::function<void()> fn) {
  queueUpdate([this, fn = std::move(fn)] {
    if (fn) fn();
    dirty_ = true;
  });
}

void Application::draw() {
  dirty_ = true;
}

bool Application::onUiThread() const {
  return uiThread_.load() == std::this_thread::get_id();
}

void Application::restoreTerminal() {
  if (onUiThread()) {
    backend_->stop();
    started_ = false;
  } else {
    backend_->emergencyRestore();
  }
}

bool Application::ensureStarted(runtime::Error* error) {
  if (started_) return true;
  auto result = backend_->start();
  if (!result) {
    if (error) *error = result.error();
    return false;
  }
  started_ = true;
  backend_->setMouse(mouse_);
  dirty_ = true;
  return true;
}

void Application::runQueued() {
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = read(wakeFd_, &count, sizeof count);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queueMutex_);
    batch.swap(queue_);
  }
  for (auto& fn : batch) {
    if (stopping_) break;
    if (fn) fn();
  }
}

void Application::dispatch(const Event& event) {
  dirty_ = true;
  if (const auto* key = std::get_if<KeyEvent>(&event)) {
    if (key->key == Key::Ctrl && key->rune == 'c') {
      stop();
      return;
    }
    FocusFn setFocusFn = [this](const WidgetPtr& w) { setFocus(w); };
    // Offer the key to the focused widget, then to each container above it.
    WidgetPtr target = focused_;
    if (!target) return;
    if (target->handleKey(*key, setFocusFn)) return;
    for (WidgetPtr up = target->parent(); up; up = up->parent())
      if (up->handleChildKey(*key, setFocusFn)) return;
    return;
  }
  if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
    FocusFn setFocusFn = [this](const WidgetPtr& w) { setFocus(w); };
    WidgetPtr target = focused_;
    if (target && target->capturesMouse()) {
      target->handleMouse(*mouse, setFocusFn);
      return;
    }
    WidgetPtr root = root_;
    if (root && root->rect().contains(mouse->x, mouse->y)) root->handleMouse(*mouse, setFocusFn);
    return;
  }
  // A resize: the next frame takes the new size.
}

void Application::render() {
  Point size = backend_->size();
  if (frame_.width() != size.x || frame_.height() != size.y)
    frame_.resize(size.x, size.y);
  else
    frame_.clear();
  WidgetPtr root = root_;
  if (root) {
    if (fullscreen_) root->setRect(Rect{0, 0, size.x, size.y});
    Canvas canvas(frame_);
    root->render(canvas);
    root->drawOverlay(canvas);
  }
  backend_->present(frame_);
  dirty_ = false;
}

void Application::deliverText(const std::u32string& text, bool pasted) {
  if (text.empty()) return;
  dirty_ = true;
  WidgetPtr target = focused_;
  if (target && target->handleText(text, pasted)) return;
  // Pasted text is not key presses: it never chooses a menu entry nor quits.
  if (pasted) return;
  for (char32_t rune : text) {
    if (stopping_) return;
    dispatch(KeyEvent::ofRune(rune));
  }
}

// Characters typed in a row reach a text field as one piece, and a bracketed paste as one piece
// however many turns it spans: an insertion per turn, not per character, and a paste that does
// not fit is refused whole instead of cut where a turn happened to end.
void Application::readInput() {
  std::u32string typed;
  for (const auto& event : backend_->readEvents()) {
    if (stopping_) return;
    const auto* key = std::get_if<KeyEvent>(&event);
    if (pasting_ && key) {
      if (paste_.size() < kMaxPaste) {
        if (key->key == Key::Rune) paste_ += key->rune;
        if (key->key == Key::Enter) paste_ += U'\n';
        if (key->key == Key::Tab) paste_ += U'\t';
        if (key->key == Key::Escape) paste_ += U'\x1b';
      }
      // The end marker split over two reads comes as Escape and runes, not as its key code: a
      // paste that never ended would take every key that follows.
      static constexpr std::u32string_view kSplitEnd = U"\x1b[201~";
      const bool splitEnd = paste_.ends_with(kSplitEnd);
      if (splitEnd) paste_.resize(paste_.size() - kSplitEnd.size());
      if (key->key == Key::PasteEnd || splitEnd) {
        pasting_ = false;
        deliverText(paste_, true);
        paste_.clear();
      }
      continue;
    }
    if (key && key->key == Key::Rune) {
      typed += key->rune;
      continue;
    }
    deliverText(typed, false);
    typed.clear();
    if (stopping_) return;
    if (key && key->key == Key::PasteStart) {
      pasting_ = true;
      paste_.clear();
      continue;
    }
    if (key && key->key == Key::PasteEnd) continue;  // an end without its start
    dispatch(event);
  }
  deliverText(typed, false);
}

void Application::turn() {
  runQueued();
  if (!stopping_) readInput();
  if (dirty_ && !stopping_) render();
  if (!passThrough_.empty() && !stopping_) {
    backend_->passThrough(passThrough_);
    passThrough_.clear();
  }
}

void Application::passThrough(std::string bytes) {
  passThrough_ += bytes;
}

bool Application::step() {
  if (stopping_) return false;
  if (!ensureStarted(nullptr)) return false;
  turn();
  return !stopping_;
}

runtime::Result<void> Application::run() {
  uiThread_ = std::this_thread::get_id();
  stopping_ = false;
  runtime::Error error;
  if (!ensureStarted(&error)) return error;
  // The terminal is given back however the loop ends, an escaping exception included.
  struct Restore {
    Application* app;
    ~Restore() {
      app->backend_->stop();
      app->started_ = false;
    }
  } restore{this};

  std::vector<pollfd> fds;
  for (int fd : backend_->inputFds()) fds.push_back(pollfd{fd, POLLIN, 0});
  fds.push_back(pollfd{wakeFd_, POLLIN, 0});
  while (!stopping_) {
    turn();
    if (stopping_) break;
    int ready = poll(fds.data(), fds.size(), -1);
    if (ready < 0 && errno != EINTR)
      return runtime::Error{"terminal", std::string("waiting for input: ") + std::strerror(errno)};
  }
  return {};
}

}  // namespace widgets
