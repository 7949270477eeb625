/*
 * Runs a small DNS server on a loopback UDP socket that answers name queries with IPv4 addresses
 * from a swappable table. Listen binds the socket and starts a jthread running serve, which polls
 * the socket and an eventfd. Close requests a stop, whose callback writes the eventfd, then joins
 * the thread and closes the socket. Set builds a new record map outside the lock and swaps it in
 * under the exclusive side of mu_. Lookup, called from serve for each query, reads the map under
 * the shared side.
 */
#include "meshdns/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace quenby::meshdns {
namespace {

// Datagrams taken from the socket per system call. Each is still answered on
// its own and in arrival order; batching only saves system calls.
constexpr int kBatch = 64;
// Pause after a receive failure that is not "nothing to read", so that a
// lasting fault cannot spin the task.
constexpr int kRetryPauseMs = 10;

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view text) {
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    // A bracketed host must be followed directly by ':' and a port, so "[::1]" alone is rejected.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 2))};
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

// Any family other than AF_INET is read as IPv6. The port is converted from network byte order
// before formatting.
std::string addrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return Format("%s:%d", host, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return Format("[%s]:%d", host, ntohs(in6->sin6_port));
}

// mustUDP never fails, so text that does not split or resolve binds the loopback fallback on a
// free port.
Result<UniqueFd> bindUDP(std::string_view text) {
  UDPAddr a = mustUDP(text);
  UniqueFd sock(::socket(a.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return Fail(Error::FromErrno(Format("listen udp %s: socket", text), errno));
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    return Fail(Error::FromErrno(Format("listen udp %s: bind", text), errno));
  }
  return sock;
}

Result<std::string> localAddr(int sock) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fail(Error::FromErrno("getsockname", errno));
  }
  return addrText(reinterpret_cast<const sockaddr*>(&ss));
}

// Sends the batch in order. A reply that cannot be sent is dropped; the
// ones after it still go.
void sendAll(int sock, mmsghdr* msgs, int count) {
  // If sendmmsg fails with anything but EINTR, the reply at off is skipped by advancing one;
  // otherwise off advances by the number sent. Each pass that is not interrupted moves forward, so
  // at most count failures end the loop.
  int off = 0;
  while (off < count) {
    int sent = ::sendmmsg(sock, msgs + off, count - off, 0);
    if (sent < 0 && errno == EINTR) continue;
    off += sent > 0 ? sent : 1;
  }
}

}  // namespace

// inet_pton needs a NUL-terminated string, so the text is copied first. The buffer starts at 16
// bytes for IPv6 and is cut to 4 for IPv4, so the size tells the family.
std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip(16);
  if (::inet_pton(AF_INET, s.c_str(), ip.data()) == 1) {
    ip.resize(4);
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

UDPAddr mustUDP(std::string_view hostPort) {
  UDPAddr out;
  auto fallback = [&] {
    UDPAddr a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = 0;
    a.len = sizeof(sockaddr_in);
    return a;
  };
  auto parts = splitHostPort(hostPort);
  if (!parts) return fallback();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const char* host = parts->first.empty() ? nullptr : parts->first.c_str();
  if (::getaddrinfo(host, parts->second.c_str(), &hints, &res) != 0 || res == nullptr) {
    return fallback();
  }
  // Prefer IPv4, as the loopback texts here are.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  // sockaddr_storage is large enough for any family getaddrinfo returns.
  std::memcpy(&out.addr, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  ::freeaddrinfo(res);
  return out;
}

std::unique_ptr<Server> Server::New() { return std::unique_ptr<Server>(new Server()); }

Server::~Server() { (void)Close(); }

// life_ serialises Listen, Close and Addr. started_ is never cleared, not even by Close, so a
// server listens at most once.
Result<std::string> Server::Listen() {
  std::lock_guard lock(life_);
  if (started_) return Fail("mesh dns: already started");

  UniqueFd sock;
  // 53 is the port resolvers ask by default, 5353 a common fallback; when
  // both are taken (or 53 needs privileges we lack) any free port will do.
  for (std::string_view text : {"127.0.0.1:53", "127.0.0.1:5353"}) {
    // Bind errors for 53 and 5353 are dropped. Only the error of the final bind on a free port is
    // returned.
    if (auto r = bindUDP(text)) {
      sock = std::move(*r);
      break;
    }
  }
  if (!sock) {
    auto r = bindUDP("127.0.0.1:0");
    if (!r) return Fail(r.error());
    sock = std::move(*r);
  }
  auto local = localAddr(sock.get());
  if (!local) return Fail(local.error());
  // The eventfd is non-blocking; a write from the stop callback wakes serve's poll.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Error::FromErrno("eventfd", errno));

  // The raw descriptors are taken before the owners move into the members. serve works only with
  // these ints and never touches pc_ or wake_.
  int fd = sock.get();
  int wakeFd = wake.get();
  pc_ = std::move(sock);
  wake_ = std::move(wake);
  addr_ = *local;
  started_ = true;
  // The thread starts last, after every member it reads has been set.
  task_ = std::jthread([this, fd, wakeFd](std::stop_token stop) { serve(stop, fd, wakeFd); });
  return addr_;
}

// Names whose address is not IPv4 are skipped. Each kept name is stored under every key that
// keys() returns, and a later entry with the same key overwrites an earlier one.
void Server::Set(const Table& table) {
  Records next;
  for (const auto& [name, ip] : table) {
    auto v4 = ipv4Of(ip);
    if (!v4) continue;
    for (auto& key : keys(name)) next.insert_or_assign(std::move(key), *v4);
  }
  {
    std::unique_lock lock(mu_);
    records_.swap(next);
  }
  // The old table is freed here, outside the lock.
}

std::optional<IPv4> Server::Lookup(std::string_view name) const {
  // Keys are computed before the lock: IDNA work never delays a Set.
  std::vector<std::string> ks = keys(name);
  std::shared_lock lock(mu_);
  // Keys are tried in the order keys() returns them, and the first hit wins.
  for (const auto& key : ks) {
    if (auto it = records_.find(key); it != records_.end()) return it->second;
  }
  return std::nullopt;
}

// The thread is joined before the descriptors are released, so serve never polls a closed
// descriptor. A second call, such as the destructor's after an explicit Close, finds nothing to
// join and no socket, and returns Ok.
Result<void> Server::Close() {
  std::lock_guard lock(life_);
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  wake_.reset();
  if (!pc_) return Ok();
  // release hands the descriptor over so that close's error can be reported, and UniqueFd does not
  // close it again.
  int fd = pc_.release();
  if (::close(fd) != 0) return Fail(Error::FromErrno("close", errno));
  return Ok();
}

std::string Server::Addr() const {
  std::lock_guard lock(life_);
  return addr_;
}

std::optional<Bytes> Server::answer(std::span<const std::uint8_t> query) const {
  return meshdns::answer(query, [this](std::string_view name) { return Lookup(name); });
}

void Server::serve(std::stop_token stop, int sock, int wake) const {
  struct Slot {
    std::array<std::uint8_t, kMaxQuery> in;
    std::array<std::uint8_t, kMaxQuery + kReplyGrowth> out;
    sockaddr_storage from;
    iovec inVec;
    iovec outVec;
  };
  // Each slot pairs a query buffer with a reply buffer and the sender's address, so reply i goes
  // back to the sender of query i.
  std::vector<Slot> slots(kBatch);
  std::array<mmsghdr, kBatch> received{};
  std::array<mmsghdr, kBatch> replies{};
  for (int i = 0; i < kBatch; ++i) {
    Slot& s = slots[i];
    s.inVec = {s.in.data(), s.in.size()};
    received[i].msg_hdr.msg_name = &s.from;
    received[i].msg_hdr.msg_iov = &s.inVec;
    received[i].msg_hdr.msg_iovlen = 1;
  }
  const LookupFn lookup = [this](std::string_view name) { return Lookup(name); };

  // If a stop was already requested, the callback runs at once. Otherwise request_stop in Close
  // writes the eventfd and ends the blocking poll.
  std::stop_callback wakeUp(stop, [wake] { ::eventfd_write(wake, 1); });
  // The pause waits on the eventfd rather than sleeping, so a Close during it is not delayed.
  auto pause = [wake] {
    pollfd p{wake, POLLIN, 0};
    ::poll(&p, 1, kRetryPauseMs);
  };

  while (!stop.stop_requested()) {
    std::array<pollfd, 2> fds{{{sock, POLLIN, 0}, {wake, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno != EINTR) pause();
      continue;
    }
    // The eventfd is never read, so once written it stays readable and serve returns on the next
    // poll.
    if (fds[1].revents != 0) return;  // Close
    if (fds[0].revents & POLLNVAL) return;
    // msg_namelen is both input and output: recvmmsg shrinks it to the sender's address size, so
    // it is reset to full size before every call.
    for (int i = 0; i < kBatch; ++i) received[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    // poll reported the socket readable, but fewer than kBatch datagrams may be queued.
    // MSG_DONTWAIT returns what is there instead of blocking for a full batch.
    int n = ::recvmmsg(sock, received.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // Interrupted, short of memory, or a queued error from an earlier
      // send: none of these closes the socket, so serving goes on.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) pause();
      continue;
    }
    int count = 0;
    for (int i = 0; i < n; ++i) {
      Slot& s = slots[i];
      // Clamping keeps the span inside the buffer whatever msg_len reports.
      std::size_t len = std::min<std::size_t>(received[i].msg_len, s.in.size());
      std::size_t m = answerInto(std::span(s.in.data(), len), lookup, s.out);
      // A return of 0 means no reply, and the query is dropped. Replies are packed in order, so
      // count can be less than n.
      if (m == 0) continue;
      s.outVec = {s.out.data(), m};
      mmsghdr& r = replies[count++];
      r.msg_hdr = {};
      r.msg_hdr.msg_name = &s.from;
      // This reuses the sender address length that recvmmsg stored for the same slot.
      r.msg_hdr.msg_namelen = received[i].msg_hdr.msg_namelen;
      r.msg_hdr.msg_iov = &s.outVec;
      r.msg_hdr.msg_iovlen = 1;
    }
    sendAll(sock, replies.data(), count);
  }
}

}  // namespace quenby::meshdns
