#pragma once
// What the firing benchmarks share: a round's process set up against the emulator, a packet
// capture that stamps each request's arrival on the loopback with the kernel's clock, CPU and
// memory readings, and the spread of firing errors.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define SALVO_EMULATOR_NO_GTEST
#include "../tests/integration/emulator_fixture.hpp"
#include "../tests/integration/emulator_profile.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "request/option.hpp"
#include "runtime/loop.hpp"
#include "runtime/service_clock.hpp"

namespace bench {

using salvo_test::json;
inline constexpr int64_t kMs = 1'000'000;

inline int64_t realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

inline int64_t processCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

inline long rssKb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

inline long peakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

inline void sleepUntilNs(int64_t ns) {
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns))));
}

// What a round's process needs to know: the emulator's ready announcement, its keys, the sale.
struct Setup {
  json info;
  json keys;
  int64_t sale = 0;  // Unix seconds
  std::string logDir;
};

struct Process {
  std::shared_ptr<logger::Logger> log;
  std::unique_ptr<runtime::Loop> loop;
  std::unique_ptr<runtime::ServiceClock> clock;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<request::Request> base;
};

/// The round's loop, clock, log and the emulator's account on a base client; `configure` sets
/// the run's settings before the client is made.
inline Process makeProcess(const Setup& s, const std::function<void(config::Config&)>& configure) {
  Process p;
  p.log = logger::New("card.log", true, false, {.directory = s.logDir});
  p.loop = std::make_unique<runtime::Loop>("net-loop");
  p.clock = std::make_unique<runtime::ServiceClock>();
  auto prof = salvo_test::emulatorProfile(salvo_test::parseEmulatorInfo(s.info), s.keys);
  p.cfg = std::make_shared<config::Config>();
  auto& c = p.cfg->Account.cookies;
  c.SESSDATA = config::Secret("emu-sessdata-7f3a%2C1767225600%2Cab12");
  c.VoroJct = config::Secret("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  c.DedeUserID = "1234567890123";
  c.DedeUserIDCkMd5 = config::Secret("5d41402abc4b2a76");
  c.Sid = config::Secret("emu-sid-1");
  configure(*p.cfg);
  p.base = request::New({request::WithConfig(p.cfg), request::WithLogger(p.log),
                         request::WithProfile(prof), request::WithLoop(p.loop->context())});
  return p;
}

// ---- the baselines' threads -------------------------------------------------------------------

/// A baseline thread's request: sent through the loop, the thread blocked until its reply.
inline request::Reply sendFromThread(runtime::Loop& loop,
                                     std::function<asio::awaitable<request::Reply>()> op) {
  auto wrapped = [op = std::move(op)]() -> asio::awaitable<std::optional<request::Reply>> {
    co_return co_await op();
  };
  return *loop.submit(wrapped()).get();
}

/// A baseline worker's own 1 ms ticker on the corrected clock, as a plain thread would have it.
inline void tickUntil(const runtime::ServiceClock& clock, int64_t targetMs) {
  while (clock.nowMs() < targetMs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Loopback packets to and from the pinned address's port 443, captured in this (private) network
// with kernel timestamps: the arrival at the server host, before the emulator's own scheduling.
// With `keepBytes` each segment keeps its payload, for reading the exchanges back.
class WireCapture {
 public:
  explicit WireCapture(const std::string& server, bool keepBytes = false) : keep_(keepBytes) {
    inet_pton(AF_INET, server.c_str(), &server_);
    fd_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd_ < 0) return;
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_IP);
    ll.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    // Room for a second of a burst's packets should this thread fall behind on a busy machine.
    const int on = 1, buf = 256 << 20;
    timeval tick{0, 50'000};
    if (bind(fd_, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    thread_ = std::thread([this] { capture(); });
  }
  ~WireCapture() { stop(); }
  bool ok() const { return fd_ >= 0; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) {
      tpacket_stats st{};
      socklen_t len = sizeof st;
      if (getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) dropped += st.tp_drops;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  struct Segment {
    int64_t ns;
    uint16_t clientPort;
    int payload;
    bool fromServer;
    uint32_t seq;
    std::string bytes;  // with keepBytes only
  };
  std::vector<Segment> segments;  // read after stop()
  unsigned dropped = 0;           // packets the kernel could not queue for the capture

 private:
  void capture() {
    std::vector<unsigned char> buffer(keep_ ? 70'000 : 256);
    unsigned char* pkt = buffer.data();
    alignas(cmsghdr) char ctl[256];
    while (!stop_) {
      sockaddr_ll from{};
      iovec iov{pkt, buffer.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = ctl;
      msg.msg_controllen = sizeof ctl;
      const ssize_t got = recvmsg(fd_, &msg, 0);
      if (got < static_cast<ssize_t>(sizeof(iphdr))) continue;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;  // loopback shows each packet twice
      const auto* ip = reinterpret_cast<const iphdr*>(pkt);
      if (ip->protocol != IPPROTO_TCP) continue;
      const bool fromServer = ip->saddr == server_.s_addr;
      if (!fromServer && ip->daddr != server_.s_addr) continue;
      const int ihl = ip->ihl * 4;
      if (got < ihl + static_cast<ssize_t>(sizeof(tcphdr))) continue;
      const auto* tcp = reinterpret_cast<const tcphdr*>(pkt + ihl);
      if (ntohs(fromServer ? tcp->source : tcp->dest) != 443) continue;
      const int offset = ihl + tcp->doff * 4;
      const int payload = ntohs(ip->tot_len) - offset;
      if (payload <= 0) continue;
      int64_t ns = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          ns = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
        }
      std::string bytes;
      if (keep_)
        bytes.assign(reinterpret_cast<const char*>(pkt) + offset,
                     static_cast<std::size_t>(
                         std::max(0, std::min<int>(payload, static_cast<int>(got) - offset))));
      segments.push_back({ns, ntohs(fromServer ? tcp->dest : tcp->source), payload, fromServer,
                          ntohl(tcp->seq), std::move(bytes)});
    }
  }
  in_addr server_{};
  bool keep_ = false;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// CPU time (user + system) a process has used so far, from /proc/<pid>/stat.
inline int64_t processCpuNsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * (1'000'000'000 / sysconf(_SC_CLK_TCK));
}

inline double quantileMs(std::vector<int64_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return static_cast<double>(v[std::min(i, v.size() - 1)]) / 1e6;
}

inline std::string msText(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ms);
  return text;
}

// "p50 / p99 / max" in milliseconds, or "n/a" where nothing was measured.
inline std::string spread(const std::vector<int64_t>& err) {
  if (err.empty()) return "n/a";
  return msText(quantileMs(err, 0.5)) + " / " + msText(quantileMs(err, 0.99)) + " / " +
         msText(quantileMs(err, 1.0));
}

// When each served request reached the server host. Per connection (client port), the
// request-sized segments after the handshake carry the requests in the order the emulator
// read them: one segment per request or, where a client wrote a burst of requests at once, one
// per burst (`burst` gives an entry's burst, equal for entries fired at one instant, or -1 for
// an entry of its own). 0 where a connection's segments pair off neither way.
inline std::vector<int64_t> wireTimes(const std::vector<json>& served,
                                      const std::vector<WireCapture::Segment>& segments,
                                      const std::function<int64_t(std::size_t)>& burst = {}) {
  constexpr int kRequestSized = 100;  // acks, window updates and settings are smaller
  std::map<int, std::vector<int64_t>> segs;
  for (const auto& g : segments)
    if (!g.fromServer && g.payload >= kRequestSized) segs[g.clientPort].push_back(g.ns);
  std::map<int, std::vector<std::size_t>> requests;
  for (std::size_t i = 0; i < served.size(); ++i)
    requests[served[i]["peer_port"].get<int>()].push_back(i);
  std::vector<int64_t> out(served.size(), 0);
  for (auto& [port, idx] : requests) {
    const std::vector<int64_t>& times = segs[port];
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
      return served[a]["rx_ns"].get<int64_t>() < served[b]["rx_ns"].get<int64_t>();
    });
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i : idx) {
      const int64_t b = burst ? burst(i) : -1;
      if (groups.empty() || b < 0 || !burst || burst(groups.back().front()) != b)
        groups.push_back({i});
      else
        groups.back().push_back(i);
    }
    // Before the first request: the ClientHello and, on HTTP/2, the connection preface.
    const auto pairs = [&](std::size_t units) {
      return times.size() >= units + 1 && times.size() <= units + 2;
    };
    if (pairs(idx.size())) {
      const std::size_t skip = times.size() - idx.size();
      for (std::size_t k = 0; k < idx.size(); ++k) out[idx[k]] = times[k + skip];
    } else if (pairs(groups.size())) {
      const std::size_t skip = times.size() - groups.size();
      for (std::size_t k = 0; k < groups.size(); ++k)
        for (std::size_t i : groups[k]) out[i] = times[k + skip];
    }
    // Bytes reach the host before the emulator reads them: a pairing that says otherwise is off.
    const bool off = std::any_of(idx.begin(), idx.end(), [&](std::size_t i) {
      return out[i] > served[i]["rx_ns"].get<int64_t>();
    });
    if (off || out[idx.front()] == 0) {
      for (std::size_t i : idx) out[i] = 0;
      if (std::getenv("SALVO_BENCH_PROFILE"))
        std::fprintf(stderr, "connection from port %d: %zu requests, %zu bursts, %zu segments%s\n",
                     port, idx.size(), groups.size(), times.size(), off ? ", out of order" : "");
    }
  }
  return out;
}

}  // namespace bench
