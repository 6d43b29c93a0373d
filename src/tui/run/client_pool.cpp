/*
 * Spreads the workers of a run over copies of one base client, so that each block of `perClient_`
 * consecutive workers shares a copy; account changes and warm-up requests then go to every copy.
 */
#include "tui/run/client_pool.hpp"

#include <algorithm>
#include <utility>

#include "runtime/task_group.hpp"

namespace tui::run {

ClientPool::ClientPool(const request::Request& base, const std::optional<std::string>& address,
                       std::size_t n, const std::function<void(request::Request&)>& fill,
                       std::size_t perClient)
    : perClient_(std::max<std::size_t>(perClient, 1)) {
  clients_.reserve(std::max<std::size_t>(n, 1));
  for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) {
    auto client = request::NewRequest2(base, address);
    if (fill) fill(*client);
    clients_.push_back(std::move(client));
  }
}

ClientPool ClientPool::forWorkers(const request::Request& base,
                                  const std::optional<std::string>& address, std::int64_t workers,
                                  const std::function<void(request::Request&)>& fill,
                                  std::size_t perClient) {
  const auto per = static_cast<std::int64_t>(std::max<std::size_t>(perClient, 1));
  // Rounds up: 250 workers at 100 a client give (250 + 99) / 100 = 3 clients, and 0 workers count
  // as 1.
  const std::int64_t n = (std::max<std::int64_t>(workers, 1) + per - 1) / per;
  return ClientPool(base, address, static_cast<std::size_t>(n), fill, perClient);
}

const std::shared_ptr<request::Request>& ClientPool::ofWorker(std::int64_t k) const {
  const auto i = static_cast<std::size_t>(std::max<std::int64_t>(k, 0)) / perClient_;
  // A worker beyond the pool's capacity shares the last client: with 3 clients of 100, worker 350
  // gives index 3, cut to 2.
  return clients_.at(std::min(i, clients_.size() - 1));
}

void ClientPool::takeAccount(const request::Request& base) const {
  for (const auto& c : clients_) c->shareCredentialsOf(base);
}

asio::awaitable<void> ClientPool::warmUp(const runtime::TaskGroup& parent, WarmUp op) const {
  auto group = parent.subgroup();
  // The lambda captures nothing: client and op are parameters, kept in the coroutine frame, so
  // they outlive the temporary closure.
  for (const auto& c : clients_)
    group->spawn("warm-up",
                 [](std::shared_ptr<request::Request> client,
                    WarmUp send) -> asio::awaitable<void> { (void)co_await send(*client); }(c, op));
  co_await group->wait();
}

}  // namespace tui::run
