// Parsing the system's CA bundle takes 60-100 ms. Done per pinned client, a pool of thirty
// blocked the network loop for seconds right before a sale; done per libcurl connection, every
// new TLS connection paid it. One store per CA file serves them all: OpenSSL stores are
// reference-counted and lock their own lookups, so many SSL_CTXs may share one.

#include "net/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <map>
#include <mutex>

namespace net::detail {

namespace {

struct Stores {
  std::mutex mutex;
  std::map<std::string, X509_STORE*> byFile;  // kept for the process's life
  std::atomic<std::size_t> loads{0};
};

// Never destroyed: a client torn down during exit may still reach for its store.
Stores& stores() {
  static Stores* s = new Stores;
  return *s;
}

X509_STORE* load(const std::string& caFile) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  X509_STORE_set_default_paths(store);
  // A CA file that cannot be read leaves the system's CAs: its server's certificate is then
  // refused at the handshake, which says more than a failure here would.
  if (!caFile.empty()) X509_STORE_load_file(store, caFile.c_str());
  ERR_clear_error();
  return store;
}

}  // namespace

void useSharedTrustStore(SSL_CTX* ctx, const std::string& caFile) {
  Stores& s = stores();
  X509_STORE* store = nullptr;
  {
    // Held while loading: a second client asking meanwhile waits for this load, not its own.
    std::lock_guard lock(s.mutex);
    X509_STORE*& slot = s.byFile[caFile];
    if (!slot) {
      slot = load(caFile);
      ++s.loads;
    }
    store = slot;
  }
  if (store) SSL_CTX_set1_cert_store(ctx, store);
}

std::size_t trustStoreLoads() {
  return stores().loads.load();
}

}  // namespace net::detail
