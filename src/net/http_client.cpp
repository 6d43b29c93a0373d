// The client a caller holds: it picks its engine once, from its options, and hands it every call.

#include "net/http_client.hpp"

#include <utility>

#include "net/http_common.hpp"

namespace net {

HttpClient::HttpClient(asio::io_context& loop, ClientOptions options)
    : engine_(detail::usesHttp2Engine(options) ? detail::makeHttp2Engine(loop, std::move(options))
                                               : detail::makeCurlEngine(loop, std::move(options))) {
}

HttpClient::~HttpClient() = default;

asio::awaitable<runtime::Result<HttpReply>> HttpClient::send(HttpRequest request) {
  // The engine lives until this request is done, even if the client is dropped meanwhile.
  auto engine = engine_;
  auto op = engine->send(std::move(request));
  co_return co_await std::move(op);
}

std::shared_ptr<void> HttpClient::holdWrites() {
  return engine_->holdWrites();
}

void HttpClient::reserveStreams(int streams) {
  engine_->reserveStreams(streams);
}

bool HttpClient::bulkRoom() const {
  return engine_->bulkRoom();
}

const ClientOptions& HttpClient::options() const {
  return engine_->options();
}

}  // namespace net
