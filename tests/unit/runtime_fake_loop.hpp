#pragma once
// A loop driven by the test thread on a fake clock: every alarm the clock passes runs its
// handlers (and all they trigger) before time moves on.

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "runtime/clock.hpp"
#include "runtime/service_clock.hpp"

struct FakeLoop {
  asio::io_context context;
  std::shared_ptr<runtime::FakeClock> fake = std::make_shared<runtime::FakeClock>();
  runtime::ServiceClock clock{fake};

  FakeLoop() {
    fake->setStepHook([this] { settle(); });
  }

  /// Runs every handler that is ready, and those they post, without moving time.
  void settle() {
    context.restart();
    context.poll();
  }

  template <class Awaitable>
  void spawn(Awaitable task) {
    asio::co_spawn(context, std::move(task), asio::detached);
    settle();
  }
};
