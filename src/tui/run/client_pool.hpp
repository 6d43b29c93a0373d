#pragma once
/// A pool of pinned HTTP/2 clients on one address: what every run that fires at an instant uses.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "request/option.hpp"

namespace runtime {
class TaskGroup;
}

namespace tui::run {

/// Sends one warm-up request on a client of the pool.
using WarmUp = std::function<asio::awaitable<request::Reply>(const request::Request&)>;

/// `n` copies of a base client, each with a connection of its own to the same address. A client
/// serves `perClient` workers: worker k uses client k / perClient, so that no connection carries
/// more streams than the server lets it open at once.
class ClientPool {
 public:
  ClientPool() = default;
  /// `n` (at least one) HTTP/2 copies of `base` pinned to `address` (none: by host name), each
  /// filled by `fill` before anyone can see it.
  ClientPool(const request::Request& base, const std::optional<std::string>& address, std::size_t n,
             const std::function<void(request::Request&)>& fill = {}, std::size_t perClient = 100);
  /// The pool for `workers` workers at `perClient` workers a client: ceil(max(workers, 1) /
  /// perClient) clients.
  static ClientPool forWorkers(const request::Request& base,
                               const std::optional<std::string>& address, std::int64_t workers,
                               const std::function<void(request::Request&)>& fill = {},
                               std::size_t perClient = 100);

  std::size_t size() const { return clients_.size(); }
  const std::shared_ptr<request::Request>& at(std::size_t i) const { return clients_.at(i); }
  /// The client of worker `k` (from 0).
  const std::shared_ptr<request::Request>& ofWorker(std::int64_t k) const;

  /// Gives every client the account (and its cookies) the base client holds now, so that a
  /// login while a run waits is used by its requests.
  void takeAccount(const request::Request& base) const;

  /// Sends `op` on every client at once, as tasks beside `group`'s (with its error handler);
  /// returns once every reply or error is in. Replies are not read: a warm-up only opens and
  /// heats the connection.
  asio::awaitable<void> warmUp(const runtime::TaskGroup& group, WarmUp op) const;

 private:
  std::vector<std::shared_ptr<request::Request>> clients_;
  std::size_t perClient_ = 100;
};

}  // namespace tui::run
