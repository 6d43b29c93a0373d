#pragma once
/// A TLS socket BIO that never raises SIGPIPE.

#include <openssl/bio.h>

namespace net {

/// A BIO on the connected socket `fd` (not closed with the BIO) for SSL_set_bio. OpenSSL's own
/// socket BIO writes with write(2), which raises SIGPIPE on a connection the peer has closed and
/// ends the process unless someone ignores it; this one sends with MSG_NOSIGNAL, so such a write
/// is an EPIPE error like any other. Reads and retry flags are as with the socket BIO.
BIO* newSocketBio(int fd);

}  // namespace net
