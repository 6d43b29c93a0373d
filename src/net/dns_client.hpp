#pragma once
/// DNS lookups through chosen resolvers with c-ares on the network loop, and the resolver sweep.

#include <chrono>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "runtime/result.hpp"

namespace net {

/// One failed lookup of a sweep: which resolver ("ip:port"), which of its queries (0-based), why.
struct DnsQueryError {
  std::string resolver;
  int query = 0;
  runtime::Error error;
};

/// What a sweep found: every distinct address as text, in order of first appearance, and the
/// failed lookups (the caller logs them; the sweep itself never fails).
struct DnsSweep {
  std::vector<std::string> addresses;
  std::vector<DnsQueryError> errors;
};

struct DnsSweepOptions {
  int queriesPerResolver = 10;
  std::chrono::milliseconds timeout{5000};  // per lookup, from sending to the final answer
};

/// Looks up every IPv4 and IPv6 address of `host` (A and AAAA) with a fresh c-ares channel
/// that talks only to `resolver` ("1.2.3.4:53", "[2001:db8::1]:53"; port 53 when omitted).
/// An empty `resolver` means the system's configuration (hosts file, then resolv.conf).
/// Addresses come back as text in the resolver's order; an IPv4-mapped IPv6 address is written
/// as the IPv4 address it stands for, since both name the same endpoint. No answer within
/// `timeout`, NXDOMAIN, a refused or malformed reply are Error values; a query that its
/// resolver's host refuses (nothing listens there) fails at once, not at the limit.
asio::awaitable<runtime::Result<std::vector<std::string>>> lookupHost(
    asio::io_context& loop, std::string host, std::string resolver,
    std::chrono::milliseconds timeout = std::chrono::milliseconds{5000});

/// Asks every resolver `queriesPerResolver` times for the addresses of `host`, all lookups at
/// once and each on its own channel, so the sweep ends within `timeout`; returns the distinct
/// union and every failed lookup. A resolver whose host refuses one lookup fails all of its
/// lookups at once. Addresses are ordered by resolver, then by query, then as answered.
asio::awaitable<DnsSweep> sweepResolvers(asio::io_context& loop, std::string host,
                                         std::vector<std::string> resolvers,
                                         DnsSweepOptions options = {});

}  // namespace net
