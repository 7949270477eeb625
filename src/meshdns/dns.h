// The mesh DNS responder: answers A queries for "<device>.vemto" on a UDP
// socket of the loopback address with the device's virtual IPv4 address,
// and every other query with NXDOMAIN. It never forwards or recurses.
//
// Calling order: New, Listen once, Set any number of times, Close. Lookup
// and answer may run at any time from any thread.
#pragma once

#include <sys/socket.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "meshdns/names.h"
#include "meshdns/wire.h"

namespace quenby::meshdns {

// An address in its byte form: 4 bytes for IPv4, 16 for IPv6 (an
// IPv4-mapped IPv6 address counts as IPv4).
using IP = std::vector<std::uint8_t>;
// Device name → address: this machine and every peer.
using Table = std::map<std::string, IP>;

// Parses dotted IPv4 or IPv6 text; nullopt when it is neither.
std::optional<IP> ParseIP(std::string_view text);

struct UDPAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Resolves host:port text; 127.0.0.1 port 0 when it cannot.
UDPAddr mustUDP(std::string_view hostPort);

class Server {
 public:
  static std::unique_ptr<Server> New();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 port 53, else 5353, else a port the system chooses,
  // starts serving and returns the bound address ("127.0.0.1:53"). Fails
  // only when even the system-chosen port cannot be bound.
  Result<std::string> Listen();

  // Replaces the whole name table. Entries without an IPv4 address are left
  // out. Queries see the new table as soon as Set returns.
  void Set(const Table& table);

  std::optional<IPv4> Lookup(std::string_view name) const;

  // Stops serving and closes the socket; a receive in progress ends at once
  // and no datagram is answered afterwards. The table stays. Safe to call
  // more than once; only the call that closes the socket can fail.
  Result<void> Close();

  // The bound address; empty before Listen succeeds.
  std::string Addr() const;

  // The reply to one query datagram, or nullopt for none.
  std::optional<Bytes> answer(std::span<const std::uint8_t> query) const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Records = std::unordered_map<std::string, IPv4, KeyHash, std::equal_to<>>;

  Server() = default;
  void serve(std::stop_token stop, int sock, int wake) const;

  mutable std::shared_mutex mu_;
  Records records_;  // guarded by mu_

  // Guards the socket's life. Never held by the serving task.
  mutable std::mutex life_;
  UniqueFd pc_;
  std::string addr_;
  UniqueFd wake_;  // eventfd the serving task polls beside the socket
  std::jthread task_;
  bool started_ = false;
};

}  // namespace quenby::meshdns
