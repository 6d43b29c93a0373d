#pragma once
/// Runs HTTP exchanges concurrently on the current loop, as a burst of workers does.

#include <cstddef>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/http_client.hpp"
#include "runtime/result.hpp"

namespace salvo_test {

using Outcome = runtime::Result<net::HttpReply>;

/// Starts every job in this loop turn and returns their outcomes in the jobs' order.
inline asio::awaitable<std::vector<Outcome>> gather(
    std::vector<std::function<asio::awaitable<Outcome>()>> jobs) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::optional<Outcome>> slots(jobs.size());
  std::size_t left = jobs.size();
  asio::steady_timer allDone(ex, asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    asio::co_spawn(
        ex,
        [&, i]() -> asio::awaitable<void> {
          auto op = jobs[i]();
          slots[i].emplace(co_await std::move(op));
          if (--left == 0) allDone.cancel();
        },
        asio::detached);
  }
  if (left > 0) {
    std::error_code ec;
    co_await allDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::vector<Outcome> out;
  for (auto& s : slots) out.push_back(std::move(*s));
  co_return out;
}

/// The same requests sent at once on one client.
inline asio::awaitable<std::vector<Outcome>> burst(net::HttpClient& client,
                                                   std::vector<net::HttpRequest> requests) {
  std::vector<std::function<asio::awaitable<Outcome>()>> jobs;
  for (auto& r : requests)
    jobs.push_back([&client, r = std::move(r)]() -> asio::awaitable<Outcome> {
      auto op = client.send(r);
      co_return co_await std::move(op);
    });
  auto all = gather(std::move(jobs));
  co_return co_await std::move(all);
}

}  // namespace salvo_test
