/*
 * Resolves a "host:port" UDP endpoint to a numeric address string within a time bound.
 * ResolveUDPAddr splits the input and starts a detached thread that runs the blocking getaddrinfo
 * lookup in Resolve. It then waits on a shared Lookup record until the thread posts its result or
 * the timeout passes. Resolve picks one answer, turns its sockaddr into an IPAddr and joins it
 * with the numeric port. SystemResolver packages ResolveUDPAddr with the default bound as a
 * UDPResolver.
 */
#include "tunnel/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tunnel/netaddr.h"

namespace quenby::tunnel {

namespace {

// Shared by the waiting caller and the lookup thread. mu guards done and result, and the thread
// sets both before signalling cv.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Result<std::string>> result;
};

Result<std::string> Resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno, so strerror supplies it; any other code has its own
    // text from gai_strerror.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Fail(Error("lookup " + host + ": " + why));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  const addrinfo* pick = nullptr;
  // The first IPv4 answer wins outright; otherwise the first IPv6 answer seen is kept. For answers
  // [v6 A, v4 B, v6 C] the pick is B.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (pick == nullptr && ai->ai_family == AF_INET6) pick = ai;
  }
  if (pick == nullptr) return Fail(Error("lookup " + host + ": no suitable address"));

  IPAddr ip;
  uint16_t portNum = 0;
  if (pick->ai_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    ip.family = 4;
    std::memcpy(ip.bytes.data(), &sa->sin_addr, 4);
    portNum = ntohs(sa->sin_port);
  } else {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    ip.family = 6;
    std::memcpy(ip.bytes.data(), &sa->sin6_addr, 16);
    portNum = ntohs(sa->sin6_port);
    // A nonzero scope id becomes the zone text, so scope 2 gives zone "2".
    if (sa->sin6_scope_id != 0) ip.zone = std::to_string(sa->sin6_scope_id);
  }
  // Unmap turns an IPv4-mapped IPv6 answer back into plain IPv4 before it is printed.
  ip = ip.Unmap();
  return JoinHostPort(ip.String(), std::to_string(portNum));
}

}  // namespace

Result<std::string> ResolveUDPAddr(std::string_view hostport, std::chrono::milliseconds timeout) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  // getaddrinfo cannot be interrupted: it runs on its own thread, which the
  // caller stops waiting for after the timeout. The shared record outlives
  // whichever of the two finishes last.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host = hp->host, port = hp->port] {
    auto r = Resolve(host, port);
    std::lock_guard lock(lookup->mu);
    lookup->result.emplace(std::move(r));
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  // This is false only if done is still unset at the timeout. The thread keeps running and later
  // writes into the record, which the shared_ptr keeps alive.
  if (!lookup->cv.wait_for(lock, timeout, [&] { return lookup->done; })) {
    return Fail(Error("lookup " + hp->host + ": timed out"));
  }
  // result is always set before done becomes true, so the dereference holds.
  return std::move(*lookup->result);
}

const UDPResolver& SystemResolver() {
  // A function-local static is built once, on first call.
  static const UDPResolver r = [](std::string_view hostport) { return ResolveUDPAddr(hostport); };
  return r;
}

}  // namespace quenby::tunnel
