#pragma once
// HTTP/2 exchanges read back from a packet capture. The emulator writes its TLS 1.3 session
// secrets to a key log when a benchmark asks for it, so each captured connection can be
// decrypted: every request is then known by its stream, with the kernel's stamp of the segment
// that completed its HEADERS frame, and paired with the reply the server sent on that stream.
// This pairs requests and replies exactly, however a client packs a burst into its writes.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "firing_capture.hpp"

namespace bench {

/// One request on an HTTP/2 connection and the body of its reply.
struct H2Exchange {
  uint16_t clientPort;
  uint32_t stream;
  int64_t sentNs;  // the segment that completed the request's HEADERS frame reached the host
  std::string reply;
  int64_t replyNs = 0;  // the segment that completed the stream's last frame from the server
  std::string request;  // the request's body (its DATA frames)
};

namespace tls_wire {

using Bytes = std::string;

inline Bytes unhex(const std::string& h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Secrets by client random, then by label (NSS key log format).
inline std::map<Bytes, std::map<std::string, Bytes>> readKeyLog(const std::string& path) {
  std::map<Bytes, std::map<std::string, Bytes>> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string label, random, secret;
    if (line.empty() || line[0] == '#') continue;
    if (f >> label >> random >> secret) out[unhex(random)][label] = unhex(secret);
  }
  return out;
}

inline uint32_t be(const Bytes& b, std::size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// One direction of a connection, reassembled; `ends` says when the bytes up to each offset came.
struct Stream {
  Bytes data;
  std::vector<std::pair<std::size_t, int64_t>> ends;
  bool gap = false;
  int64_t timeOf(std::size_t offset) const {
    // The ends grow with the offset: the first one past it.
    const auto it = std::upper_bound(
        ends.begin(), ends.end(), offset,
        [](std::size_t o, const std::pair<std::size_t, int64_t>& e) { return o < e.first; });
    return it == ends.end() ? 0 : it->second;
  }
};

inline Stream reassemble(std::vector<const WireCapture::Segment*> segs) {
  Stream s;
  if (segs.empty()) return s;
  // The stream starts at its lowest sequence number, not at the first segment captured: on a
  // busy machine the capture may read a later segment first. Differences are taken modulo 2^32,
  // as TCP's sequence numbers wrap.
  uint32_t base = segs.front()->seq;
  for (const auto* g : segs)
    if (static_cast<int32_t>(g->seq - base) < 0) base = g->seq;
  std::stable_sort(segs.begin(), segs.end(), [base](auto* a, auto* b) {
    return static_cast<uint32_t>(a->seq - base) < static_cast<uint32_t>(b->seq - base);
  });
  for (const auto* g : segs) {
    const std::size_t at = static_cast<uint32_t>(g->seq - base);
    if (g->bytes.size() != static_cast<std::size_t>(g->payload)) s.gap = true;  // cut short
    // A segment the capture missed: nothing after it can be placed.
    if (at > s.data.size()) {
      s.gap = true;
      break;
    }
    if (at + g->bytes.size() <= s.data.size()) continue;  // a retransmission
    s.data += g->bytes.substr(s.data.size() - at);
    s.ends.emplace_back(s.data.size(), g->ns);
  }
  return s;
}

struct Suite {
  const EVP_MD* hash;
  const EVP_CIPHER* cipher;
  int keyLength;
};

inline std::optional<Suite> suite(uint32_t id) {
  switch (id) {
    case 0x1301:
      return Suite{EVP_sha256(), EVP_aes_128_gcm(), 16};
    case 0x1302:
      return Suite{EVP_sha384(), EVP_aes_256_gcm(), 32};
    case 0x1303:
      return Suite{EVP_sha256(), EVP_chacha20_poly1305(), 32};
  }
  return std::nullopt;
}

// HKDF-Expand-Label with an empty context; every length here fits one block of the hash.
inline Bytes expandLabel(const Suite& s, const Bytes& secret, const std::string& label,
                         int length) {
  Bytes info;
  info.push_back(static_cast<char>(length >> 8));
  info.push_back(static_cast<char>(length & 0xff));
  const std::string full = "tls13 " + label;
  info.push_back(static_cast<char>(full.size()));
  info += full;
  info.push_back('\0');
  info.push_back('\1');
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLength = 0;
  HMAC(s.hash, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(info.data()), info.size(), out, &outLength);
  return Bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
}

struct Keys {
  Bytes key, iv;
  uint64_t seq = 0;
};

inline Keys keysOf(const Suite& s, const Bytes& secret) {
  return {expandLabel(s, secret, "key", s.keyLength), expandLabel(s, secret, "iv", 12), 0};
}

// The inner plaintext of one record, or nothing when these keys do not open it.
inline std::optional<Bytes> open(const Suite& s, Keys& k, const Bytes& header, const Bytes& body) {
  if (body.size() < 16) return std::nullopt;
  unsigned char nonce[12];
  std::memcpy(nonce, k.iv.data(), 12);
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(k.seq >> (8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes plain(body.size() - 16, '\0');
  int n = 0;
  const auto u = [](const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); };
  bool ok = EVP_DecryptInit_ex(ctx, s.cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, u(k.key), nonce) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, u(header), static_cast<int>(header.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n, u(body),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                                const_cast<char*>(body.data() + plain.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  ++k.seq;
  return plain;
}

// The application data of one direction, each byte with the stamp of the record that carried it.
struct Plain {
  Bytes data;
  std::vector<std::pair<std::size_t, int64_t>> ends;
  int64_t timeOf(std::size_t offset) const {
    // The ends grow with the offset: the first one past it.
    const auto it = std::upper_bound(
        ends.begin(), ends.end(), offset,
        [](std::size_t o, const std::pair<std::size_t, int64_t>& e) { return o < e.first; });
    return it == ends.end() ? 0 : it->second;
  }
};

inline std::optional<Plain> decrypt(const Stream& st, const Suite& s, const Bytes& handshakeSecret,
                                    const Bytes& trafficSecret) {
  Keys hs = keysOf(s, handshakeSecret), app = keysOf(s, trafficSecret);
  Plain out;
  for (std::size_t at = 0; at + 5 <= st.data.size();) {
    const std::size_t length = be(st.data, at + 3, 2);
    if (at + 5 + length > st.data.size()) break;
    if (st.data[at] == 23) {
      const Bytes header = st.data.substr(at, 5), body = st.data.substr(at + 5, length);
      std::optional<Bytes> inner = open(s, app, header, body);
      if (!inner && !open(s, hs, header, body)) return std::nullopt;
      if (inner) {
        while (!inner->empty() && inner->back() == '\0') inner->pop_back();
        if (!inner->empty() && inner->back() == 23) {
          inner->pop_back();
          out.data += *inner;
          out.ends.emplace_back(out.data.size(), st.timeOf(at + 5 + length - 1));
        }
      }
    }
    at += 5 + length;
  }
  return out;
}

// The payload of the DATA frame at `at` (its header's offset), without its padding.
inline Bytes dataPayload(const Bytes& data, std::size_t at, std::size_t length) {
  std::size_t from = at + 9, to = at + 9 + length;
  if (data[at + 4] & 0x8) {
    const std::size_t pad = static_cast<unsigned char>(data[from]);
    ++from;
    to = pad <= to - from ? to - pad : from;
  }
  return data.substr(from, to - from);
}

}  // namespace tls_wire

/// The HTTP/2 requests of every captured connection whose keys are in the key log.
inline std::vector<H2Exchange> h2Exchanges(const std::vector<WireCapture::Segment>& segments,
                                           const std::string& keyLogPath) {
  using namespace tls_wire;
  const auto secrets = readKeyLog(keyLogPath);
  std::map<uint16_t, std::vector<const WireCapture::Segment*>> up, down;
  for (const auto& g : segments) (g.fromServer ? down : up)[g.clientPort].push_back(&g);
  std::vector<H2Exchange> out;
  for (const auto& [port, segs] : up) {
    const Stream client = reassemble(segs), server = reassemble(down[port]);
    // ClientHello and ServerHello: the client random and the chosen suite.
    if (client.gap || server.gap || client.data.size() < 43 || server.data.size() < 44) continue;
    const auto found = secrets.find(client.data.substr(11, 32));
    const std::size_t sidLength = static_cast<unsigned char>(server.data[43]);
    if (found == secrets.end() || server.data.size() < 46 + sidLength) continue;
    const auto s = suite(be(server.data, 44 + sidLength, 2));
    if (!s) continue;
    const auto& k = found->second;
    const auto secret = [&](const char* label) {
      const auto it = k.find(label);
      return it == k.end() ? Bytes() : it->second;
    };
    const auto request = decrypt(client, *s, secret("CLIENT_HANDSHAKE_TRAFFIC_SECRET"),
                                 secret("CLIENT_TRAFFIC_SECRET_0"));
    const auto reply = decrypt(server, *s, secret("SERVER_HANDSHAKE_TRAFFIC_SECRET"),
                               secret("SERVER_TRAFFIC_SECRET_0"));
    constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    if (!request || !reply || request->data.rfind(kPreface, 0) != 0) continue;

    std::map<uint32_t, H2Exchange> streams;
    for (std::size_t at = kPreface.size(); at + 9 <= request->data.size();) {
      const std::size_t length = be(request->data, at, 3);
      const uint32_t id = be(request->data, at + 5, 4) & 0x7fffffff;
      if (at + 9 + length > request->data.size()) break;
      if (request->data[at + 3] == 1 && !streams.count(id))  // HEADERS
        streams[id] = {port, id, request->timeOf(at + 9 + length - 1), "", 0, ""};
      if (request->data[at + 3] == 0 && streams.count(id))  // DATA, maybe padded
        streams[id].request += dataPayload(request->data, at, length);
      at += 9 + length;
    }
    for (std::size_t at = 0; at + 9 <= reply->data.size();) {
      const std::size_t length = be(reply->data, at, 3);
      const uint32_t id = be(reply->data, at + 5, 4) & 0x7fffffff;
      if (at + 9 + length > reply->data.size()) break;
      if (streams.count(id)) streams[id].replyNs = reply->timeOf(at + 9 + length - 1);
      if (reply->data[at + 3] == 0 && streams.count(id))  // DATA, maybe padded
        streams[id].reply += dataPayload(reply->data, at, length);
      at += 9 + length;
    }
    for (auto& [id, e] : streams) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace bench
