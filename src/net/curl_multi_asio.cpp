#include "net/curl_multi_asio.hpp"

#include <poll.h>

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/post.hpp>

namespace net::detail {

std::shared_ptr<CurlMulti> CurlMulti::create(asio::io_context& loop, OnDone onDone) {
  return std::shared_ptr<CurlMulti>(new CurlMulti(loop, std::move(onDone)));
}

CurlMulti::CurlMulti(asio::io_context& loop, OnDone onDone)
    : loop_(loop), multi_(curl_multi_init()), timer_(loop), onDone_(std::move(onDone)) {
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlMulti::~CurlMulti() {
  // curl owns the sockets: hand them back to it before it closes them.
  for (auto& [s, w] : watches_) {
    std::error_code ec;
    w->fd.cancel(ec);
    w->fd.release();
  }
  watches_.clear();
  timer_.cancel();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  curl_multi_cleanup(multi_);
}

CURLMcode CurlMulti::add(CURL* easy) {
  return curl_multi_add_handle(multi_, easy);
}

CURLMcode CurlMulti::remove(CURL* easy) {
  return curl_multi_remove_handle(multi_, easy);
}

int CurlMulti::onSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  static_cast<CurlMulti*>(userp)->watch(s, what);
  return 0;
}

int CurlMulti::onTimer(CURLM*, long timeoutMs, void* userp) {
  auto* self = static_cast<CurlMulti*>(userp);
  if (timeoutMs < 0) {
    self->timer_.cancel();
    return 0;
  }
  // Even a 0 ms timeout goes through the loop: curl must not be re-entered from here. A post
  // costs no system call, where re-arming the timer costs one.
  // An earlier timer left armed only makes one spare timeout action: curl's next call replaces it.
  if (timeoutMs == 0) {
    if (!self->soonPosted_) {
      self->soonPosted_ = true;
      asio::post(self->loop_, [weak = self->weak_from_this()] {
        if (auto me = weak.lock()) {
          me->soonPosted_ = false;
          me->action(CURL_SOCKET_TIMEOUT, 0);
        }
      });
    }
    return 0;
  }
  self->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
  self->timer_.async_wait([weak = self->weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    if (auto me = weak.lock()) me->action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void CurlMulti::watch(curl_socket_t s, int what) {
  auto it = watches_.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it != watches_.end()) {
      std::error_code ec;
      it->second->fd.cancel(ec);
      it->second->fd.release();
      watches_.erase(it);
    }
    return;
  }
  if (it == watches_.end()) it = watches_.emplace(s, std::make_shared<Watch>(loop_, s)).first;
  it->second->what = what;
  arm(it->second);
}

void CurlMulti::arm(const std::shared_ptr<Watch>& w) {
  // asio's epoll is edge-triggered: readiness that arrived before the wait was armed would never
  // be reported, so look first and act at once when the socket is already ready.
  auto readyNow = [&](short events) {
    pollfd p{w->socket, events, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
  };
  auto weak = weak_from_this();
  if ((w->what & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    auto done = [weak, w](const std::error_code& ec) {
      w->reading = false;
      if (ec) return;
      if (auto me = weak.lock()) me->fired(w, CURL_CSELECT_IN);
    };
    if (readyNow(POLLIN))
      asio::post(loop_, [done] { done({}); });
    else
      w->fd.async_wait(asio::posix::stream_descriptor::wait_read, done);
  }
  if ((w->what & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    auto done = [weak, w](const std::error_code& ec) {
      w->writing = false;
      if (ec) return;
      if (auto me = weak.lock()) me->fired(w, CURL_CSELECT_OUT);
    };
    if (readyNow(POLLOUT))
      asio::post(loop_, [done] { done({}); });
    else
      w->fd.async_wait(asio::posix::stream_descriptor::wait_write, done);
  }
}

void CurlMulti::armAll() {
  // Copy first: arm() only posts or starts waits, but a watch list that changes under the loop
  // would be a trap for later edits.
  std::vector<std::shared_ptr<Watch>> all;
  all.reserve(watches_.size());
  for (auto& [s, w] : watches_) all.push_back(w);
  for (auto& w : all) arm(w);
}

void CurlMulti::fired(const std::shared_ptr<Watch>& w, int event) {
  // Socket numbers are reused: act only if this is still the watch curl asked for.
  auto it = watches_.find(w->socket);
  if (it == watches_.end() || it->second != w) return;
  int wanted = (event == CURL_CSELECT_IN) ? CURL_POLL_IN : CURL_POLL_OUT;
  if (!(w->what & wanted)) return;
  action(w->socket, event);
}

void CurlMulti::action(curl_socket_t s, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, s, events, &running);
  drain();
  // curl reports only changes of interest, so waits that fired must be re-armed here.
  armAll();
}

void CurlMulti::drain() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message dies with the handle's removal: copy what we need first.
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    onDone_(easy, result);
  }
}

}  // namespace net::detail
