#pragma once
/// The process's trust stores: the system's CAs plus a profile's CA file, loaded once per CA file
/// and shared by every TLS client (both HTTP engines).

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

namespace net::detail {

/// Makes `ctx` verify against the shared store of `caFile` ("": the system's CAs only), loading
/// it first if no client of this process has yet. Thread-safe.
void useSharedTrustStore(SSL_CTX* ctx, const std::string& caFile);

/// How many trust stores this process has loaded so far.
std::size_t trustStoreLoads();

}  // namespace net::detail
