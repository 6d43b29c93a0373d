// The engine's TLS runs straight on its non-blocking socket. Only writing differs from OpenSSL's
// socket BIO: send(MSG_NOSIGNAL) instead of write(2), so a peer that goes away costs a request,
// never the process. Everything else answers the way ssl expects of a socket BIO.

#include "net/socket_bio.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace net {
namespace {

struct Socket {
  int fd;
  bool eof = false;
};

Socket& socketOf(BIO* bio) {
  return *static_cast<Socket*>(BIO_get_data(bio));
}

bool wouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EINPROGRESS;
}

int socketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const auto n = ::send(socketOf(bio).fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && wouldBlock(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int socketRead(BIO* bio, char* out, int size) {
  BIO_clear_retry_flags(bio);
  Socket& s = socketOf(bio);
  const auto n = ::recv(s.fd, out, static_cast<size_t>(size), 0);
  if (n < 0 && wouldBlock(errno)) BIO_set_retry_read(bio);
  if (n == 0) s.eof = true;  // ssl asks BIO_eof to tell an unexpected end from a retry
  return static_cast<int>(n);
}

long socketCtrl(BIO* bio, int command, long, void* ptr) {
  switch (command) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_EOF:
      return socketOf(bio).eof ? 1 : 0;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = socketOf(bio).fd;
      return socketOf(bio).fd;
    default:
      return 0;
  }
}

int socketDestroy(BIO* bio) {
  delete static_cast<Socket*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

// Made once; OpenSSL keeps a pointer to it in every BIO, so it lives as long as the process.
BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "salvo socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, socketWrite);
    BIO_meth_set_read(m, socketRead);
    BIO_meth_set_ctrl(m, socketCtrl);
    BIO_meth_set_destroy(m, socketDestroy);
    return m;
  }();
  return method;
}

}  // namespace

BIO* newSocketBio(int fd) {
  BIO_METHOD* method = socketMethod();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, new Socket{fd});
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace net
