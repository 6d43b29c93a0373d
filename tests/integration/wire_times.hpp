#pragma once
// When requests reached the server host, read off the wire: a packet capture of every emulated
// address, decrypted with the emulator's TLS key log, stamps each request by the kernel. The
// emulator's own receive stamps lag by as long as its event loop is busy (a hundred requests
// written at once are read one after another), so timed runs are judged by these instead.

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "emulator_fixture.hpp"

// The firing benchmarks' packet capture and its decryption (after the fixture: they include its
// header without the gtest part).
#include "bench/tls_wire.hpp"

namespace salvo_test {

class WireTimes {
 public:
  /// Starts capturing every address of `emu`; false (errno says why) when the loopback cannot
  /// be captured here, or the emulator writes no key log.
  bool start(const EmulatorInfo& emu) {
    keyLog_ = emu.keyLog;
    if (keyLog_.empty()) {
      errno = ENOENT;
      return false;
    }
    for (const auto& addr : emu.addresses) {
      auto capture = std::make_unique<bench::WireCapture>(addr, true);
      if (!capture->ok()) return false;
      captures_[addr] = std::move(capture);
    }
    return true;
  }

  void stop() {
    for (auto& [addr, capture] : captures_) capture->stop();
  }

  /// When each journal entry's request reached the server host (0: not found on the wire); ends
  /// the capture. HTTP/2 requests are found by connection and stream; on HTTP/1.1 the entries
  /// must hold every request of their connections, paired in order with its request segments.
  std::vector<int64_t> of(const std::vector<json>& entries) {
    stop();
    std::map<std::tuple<std::string, uint16_t, uint32_t>, int64_t> sent;
    for (const auto& [addr, capture] : captures_)
      for (const auto& x : bench::h2Exchanges(capture->segments, keyLog_))
        sent[{addr, x.clientPort, x.stream}] = x.sentNs;
    std::vector<int64_t> out(entries.size(), 0);
    std::map<std::string, std::vector<std::size_t>> http1;  // by address
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const json& e = entries[i];
      const auto addr = e["local_addr"].get<std::string>();
      if (e["stream_id"].is_number()) {
        const auto it =
            sent.find({addr, e["peer_port"].get<uint16_t>(), e["stream_id"].get<uint32_t>()});
        if (it != sent.end()) out[i] = it->second;
      } else {
        http1[addr].push_back(i);
      }
    }
    for (const auto& [addr, idx] : http1) {
      std::vector<json> served;
      for (std::size_t i : idx) served.push_back(entries[i]);
      const auto times = bench::wireTimes(served, captures_.at(addr)->segments);
      for (std::size_t k = 0; k < idx.size(); ++k) out[idx[k]] = times[k];
    }
    return out;
  }

 private:
  std::string keyLog_;
  std::map<std::string, std::unique_ptr<bench::WireCapture>> captures_;
};

}  // namespace salvo_test
