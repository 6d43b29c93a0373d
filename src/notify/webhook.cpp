/*
 * Sends a notice's body to the user's webhook in a single POST and turns what comes back into one
 * log record and a bool. The URL is cut down to its origin before the send, and the records name
 * the webhook by that alone.
 */
#include "notify/webhook.hpp"

#include <utility>

#include "logger/logger.hpp"
#include "net/http_client.hpp"

namespace notify {

std::string webhookOrigin(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "(no URL)";
  const std::size_t start = scheme + 3;
  // With no '/', '?' or '#' after the host the search gives npos, and the huge count makes substr
  // take the rest.
  std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  // The last '@' counts, so a password holding one goes whole: "me:a@b@host" leaves "host".
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return url.substr(0, start) + authority;
}

asio::awaitable<bool> postWebhook(asio::io_context& loop, logger::Logger& log, std::string url,
                                  std::string body, std::chrono::milliseconds timeout) {
  net::ClientOptions options;
  options.timeout = timeout;
  net::HttpClient client(loop, std::move(options));
  net::HttpRequest request;
  request.method = "POST";
  // Copied, not moved: webhookOrigin still reads `url` below.
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  const std::string to = webhookOrigin(url);
  auto reply = co_await client.send(std::move(request));
  if (!reply) {
    log.warn("webhook not reached; the run goes on",
             logger::Data("webhook", to, "error", reply.error().text()));
    co_return false;
  }
  if (reply->status < 200 || reply->status > 299) {
    log.warn("webhook refused the notice; the run goes on",
             logger::Data("webhook", to, "status", static_cast<int64_t>(reply->status)));
    co_return false;
  }
  log.debug("webhook notified",
            logger::Data("webhook", to, "status", static_cast<int64_t>(reply->status)));
  co_return true;
}

}  // namespace notify
