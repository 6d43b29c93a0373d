#pragma once
/// The webhook: one POST of a notice's JSON summary to the user's URL, on the network loop.

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

namespace logger {
class Logger;
}

namespace notify {

/// "https://ntfy.example" of a URL: scheme and host without the user part, path or query, which
/// may carry a topic or a password of the user's. What the records say of the webhook.
std::string webhookOrigin(const std::string& url);

/// POSTs `body` (JSON) to `url` on its own client. A failure (no connection, a timeout, a status
/// other than 2xx) is one warn record and nothing else: nothing is sent again, nothing thrown.
/// Returns whether the receiver took it.
asio::awaitable<bool> postWebhook(asio::io_context& loop, logger::Logger& log, std::string url,
                                  std::string body,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace notify
