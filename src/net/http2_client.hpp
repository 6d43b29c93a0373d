#pragma once
/// The pinned HTTP/2 engine: nghttp2's session over OpenSSL on the non-blocking socket
/// (see http2_client.cpp).

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "net/http_client.hpp"
#include "runtime/result.hpp"

namespace net::detail {

class Http2Client;

/// True when `options` are served by this engine: pinned HTTP/2 without a proxy.
bool usesHttp2Engine(const ClientOptions& options);

std::shared_ptr<Http2Client> makeHttp2Client(asio::io_context& loop, ClientOptions options);

/// Sends one request; the client stays alive until it is done.
asio::awaitable<runtime::Result<HttpReply>> sendHttp2(std::shared_ptr<Http2Client> client,
                                                      HttpRequest request);

std::shared_ptr<void> holdHttp2Writes(Http2Client& client);

void reserveHttp2Streams(Http2Client& client, int streams);
bool http2BulkRoom(const Http2Client& client);

const ClientOptions& optionsOf(const Http2Client& client);

}  // namespace net::detail
