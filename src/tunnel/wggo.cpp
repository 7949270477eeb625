// wireguard-go as the engine. quenby opens the TUN itself (so a missing
// right shows up as EPERM on our own ioctl) and hands it to the child through
// WG_TUN_FD; the child serves the configuration protocol on its UAPI socket.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "tunnel/engine.h"
#include "tunnel/spawn.h"

namespace quenby::tunnel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Limits for the wait on the configuration socket after spawn, for the wait between SIGTERM and
// SIGKILL, and for one whole request and reply.
constexpr milliseconds kStartTimeout{5000};
constexpr milliseconds kStopTimeout{3000};
constexpr milliseconds kExchangeTimeout{5000};

// Time left for poll, clamped at 0 so a passed deadline makes poll return at once; a negative
// timeout would make poll wait without limit.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Sets the MTU by ioctl on a throwaway IPv4 datagram socket. The name is cut to IFNAMSIZ-1
// characters, and the zeroed ifreq keeps it terminated.
Result<void> SetMTU(const std::string& name, int mtu) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return Fail(Error::FromErrno("socket", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  if (::ioctl(s.get(), SIOCSIFMTU, &ifr) != 0) {
    return Fail(Error::FromErrno(Format("set mtu %d on %s", mtu, name), errno));
  }
  return Ok();
}

// Connects to a unix socket, or fails with the errno of connect.
Result<UniqueFd> DialUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The zeroed sockaddr supplies the terminating zero, so a path as long as sun_path is refused.
  if (path.size() >= sizeof sa.sun_path) return Fail(Error("socket path too long: " + path));
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Fail(Error::FromErrno("connect " + path, errno));
  }
  return fd;
}

// Each send first waits for writability within the shared deadline, and partial sends advance the
// data. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
// service.
Result<void> WriteAllBy(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Fail(Error::FromErrno("poll", errno));
    // A zero from poll means the deadline passed with the socket still not writable.
    if (rc == 0) return Fail(Error("write to wireguard-go: timed out", ETIMEDOUT));
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Error::FromErrno("write to wireguard-go", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Reads until the blank line that ends a reply.
Result<std::string> ReadReplyBy(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  // Reads until a blank line appears; anything after it is discarded, so "errno=0\n\nX" gives
  // "errno=0\n".
  while (out.find("\n\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Fail(Error::FromErrno("poll", errno));
    if (rc == 0) return Fail(Error("read from wireguard-go: timed out", ETIMEDOUT));
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Error::FromErrno("read from wireguard-go", errno));
    }
    if (n == 0) return Fail(Error("read from wireguard-go: connection closed", ECONNRESET));
    out.append(buf, static_cast<size_t>(n));
    // A reply that grows past 16 MiB without its blank line is abandoned.
    if (out.size() > (16u << 20)) return Fail(Error("wireguard-go reply too long"));
  }
  out.resize(out.find("\n\n") + 1);
  return out;
}

// Splits off the final "errno=N" line; a non-zero N is the operation's error.
Result<std::string> CheckErrno(std::string reply, std::string_view op) {
  // One trailing newline is dropped before the last line is found. For "a=1\nerrno=0\n" the last
  // line is "errno=0", starting at offset 4.
  std::string_view body(reply);
  if (body.ends_with('\n')) body.remove_suffix(1);
  size_t nl = body.rfind('\n');
  size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  std::string_view last = body.substr(start);
  if (!last.starts_with("errno=")) {
    return Fail(Error(Format("wireguard-go %s: reply without errno", op), EPROTO));
  }
  std::string num(last.substr(6));
  if (!num.empty() && num.back() == '\n') num.pop_back();
  char* end = nullptr;
  // The whole number must parse. Both "errno=22" and "errno=-22" give error 22.
  long n = std::strtol(num.c_str(), &end, 10);
  if (num.empty() || *end != '\0') {
    return Fail(Error(Format("wireguard-go %s: bad errno %s", op, num), EPROTO));
  }
  if (n != 0) {
    int e = static_cast<int>(n < 0 ? -n : n);
    return Fail(Error(Format("wireguard-go %s: errno=%d (%s)", op, n, std::strerror(e)), e));
  }
  // On success only the lines before the errno line remain: "a=1\n" in the example above.
  reply.resize(start);
  return reply;
}

// Raw system calls; each returns -1 and sets errno on failure.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// One running wireguard-go child. Its pidfd shows when it dies, a forwarder thread reads its
// output, and each request dials its configuration socket anew.
class WireGuardGoDevice final : public Device {
 public:
  WireGuardGoDevice(pid_t pid, UniqueFd pidfd, UniqueFd output, std::string socketPath)
      : pid_(pid), pidfd_(std::move(pidfd)), output_(std::move(output)),
        socketPath_(std::move(socketPath)) {
    // Started in the constructor body, after every member the thread uses has been initialized.
    forwarder_ = std::jthread([this](std::stop_token st) { Forward(st); });
  }
  // Close stops, reaps and joins; a second call finds the child reaped and the thread joined and
  // only re-reads the saved status.
  ~WireGuardGoDevice() override { Close(); }

  // Waits for the UAPI socket to accept connections, or for the child to die.
  Result<void> WaitReady(Clock::time_point deadline) {
    for (;;) {
      // A successful dial shows the socket is listening; that connection is closed at once.
      if (DialUnix(socketPath_)) return Ok();
      pollfd p{pidfd_.get(), POLLIN, 0};
      // A pidfd turns readable when the child exits, so each round waits at most 10 ms for a death
      // before dialling again.
      int wait = std::min(10, RemainingMs(deadline));
      if (::poll(&p, 1, wait) > 0) {
        int status = Reap();
        std::string last = LastLine();
        // For example "exited with status 1", followed by the child's last output line when there
        // is one.
        std::string how = WIFEXITED(status) ? Format("exited with status %d", WEXITSTATUS(status))
                                            : Format("killed by signal %d", WTERMSIG(status));
        return Fail(Error("wireguard-go " + how + (last.empty() ? "" : ": " + last)));
      }
      if (RemainingMs(deadline) == 0) {
        return Fail(Error("wireguard-go: no configuration socket " + socketPath_ + " in time",
                          ETIMEDOUT));
      }
    }
  }

  Result<void> Set(std::string_view config) override {
    std::string req = "set=1\n";
    req += config;
    // Framing is "set=1\n", the key=value lines each ending in a newline, then one blank line.
    if (!req.ends_with('\n')) req += '\n';
    req += '\n';
    auto reply = Exchange(req);
    if (!reply) return Fail(reply.error());
    auto r = CheckErrno(std::move(*reply), "set");
    if (!r) return Fail(r.error());
    return Ok();
  }

  Result<std::string> Get() override {
    // Returns the reply lines without the errno line; sumTraffic reads these.
    auto reply = Exchange("get=1\n\n");
    if (!reply) return Fail(reply.error());
    return CheckErrno(std::move(*reply), "get");
  }

  bool Alive() override {
    std::lock_guard lock(mu_);
    if (reaped_) return false;
    pollfd p{pidfd_.get(), POLLIN, 0};
    // A zero-timeout poll that reports nothing means the child is still running.
    return ::poll(&p, 1, 0) == 0;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (!reaped_) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        // Only a running child is signalled: SIGTERM first, then SIGKILL if it has not exited
        // within kStopTimeout.
        if (::poll(&p, 1, 0) == 0) {
          PidfdSignal(pidfd_.get(), SIGTERM);
          if (::poll(&p, 1, static_cast<int>(kStopTimeout.count())) <= 0) {
            PidfdSignal(pidfd_.get(), SIGKILL);
          }
        }
      }
    }
    // Reap takes mu_ itself, so it runs after the block above has released it.
    Reap();
    if (forwarder_.joinable()) {
      // The child is gone by now; once stop is requested, the forwarder drains what is readable
      // and ends at the first empty poll.
      forwarder_.request_stop();
      forwarder_.join();
    }
  }

 private:
  Result<std::string> Exchange(std::string_view request) {
    // One deadline covers dial, write and read; every request uses a fresh connection.
    auto deadline = Clock::now() + kExchangeTimeout;
    auto fd = DialUnix(socketPath_);
    if (!fd) return Fail(fd.error());
    if (auto r = WriteAllBy(fd->get(), request, deadline); !r) return Fail(r.error());
    return ReadReplyBy(fd->get(), deadline);
  }

  // Waits for the child and collects it; returns its wait status.
  int Reap() {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      int status = 0;
      // Blocks until the child exits; the status is kept so later calls return it without waiting
      // again.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
      reaped_ = true;
    }
    return status_;
  }

  std::string LastLine() {
    // The forwarder may still be draining the child's last words.
    for (int i = 0; i < 50 && !outputDone_.load(); ++i) {
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 10);
    }
    std::lock_guard lock(lineMu_);
    return lastLine_;
  }

  // Copies the child's output to our standard error, line by line.
  void Forward(std::stop_token st) {
    std::string pending;
    char buf[4096];
    for (;;) {
      pollfd p{output_.get(), POLLIN, 0};
      // The 200 ms timeout lets a stop request be noticed; after one, a zero timeout drains what
      // is readable without waiting.
      int rc = ::poll(&p, 1, st.stop_requested() ? 0 : 200);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) {
        if (st.stop_requested()) break;
        continue;
      }
      ssize_t n = ::read(output_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file, once every copy of the child's end is closed, or a read error ends
      // forwarding.
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        Emit(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    // A final line without a newline is still emitted.
    if (!pending.empty()) Emit(pending);
    // Set after the last Emit, so LastLine sees the final line once this is true.
    outputDone_ = true;
  }

  void Emit(const std::string& line) {
    if (line.empty()) return;
    // Empty lines are neither written nor recorded as the last line.
    std::string out = "quenby " + line + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
    std::lock_guard lock(lineMu_);
    lastLine_ = line;
  }

  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd output_;
  std::string socketPath_;
  std::mutex mu_;  // guards reaped_ and status_
  bool reaped_ = false;
  int status_ = 0;
  std::mutex lineMu_;
  std::string lastLine_;
  std::atomic<bool> outputDone_{false};
  std::jthread forwarder_;
};

class WireGuardGoEngine final : public Engine {
 public:
  explicit WireGuardGoEngine(WireGuardGoOptions opts) : opts_(std::move(opts)) {}

  Result<TunDevice> CreateTun(const std::string& name, int mtu) override {
    // The name must fit ifr_name together with its terminating zero.
    if (name.empty() || name.size() >= IFNAMSIZ) {
      return Fail(Error("invalid interface name \"" + name + "\"", EINVAL));
    }
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) return Fail(Error::FromErrno("open /dev/net/tun", errno));
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    // IFF_NO_PI is left off only when the probe says the installed engine expects the packet
    // information header.
    ifr.ifr_flags = static_cast<short>(PacketInfo() ? IFF_TUN : IFF_TUN | IFF_NO_PI);
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
      return Fail(Error::FromErrno("create tun " + name, errno));
    }
    // The name is read back from ifr_name, where the kernel leaves the name it actually used.
    TunDevice tun{std::move(fd), std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ))};
    if (auto r = SetMTU(tun.name, mtu); !r) return Fail(r.error());
    return tun;
  }

  Result<std::unique_ptr<Device>> Start(const TunDevice& tun) override {
    auto program = ProgramPath();
    if (!program) return Fail(program.error());

    // The child gets the TUN as fd 3 and our socket as its stdout and stderr.
    UniqueFd tunCopy(::fcntl(tun.fd.get(), F_DUPFD_CLOEXEC, 10));
    if (!tunCopy) return Fail(Error::FromErrno("dup tun", errno));
    // WG_TUN_FD tells the child which fd holds the TUN.
    std::vector<std::string> env = {Format("WG_TUN_FD=%d", kSpawnExtraFd), "LOG_LEVEL=error",
                                    "WG_PROCESS_FOREGROUND=1"};
    auto child = SpawnWithOutput(*program, {"-f", tun.name}, &env, tunCopy.get());
    if (!child) return Fail(child.error());
    pid_t pid = child->pid;
    UniqueFd ours = std::move(child->output);
    // The child now has its own copy; tun.fd stays open with the caller.
    tunCopy.reset();

    UniqueFd pidfd(PidfdOpen(pid));
    // Without a pidfd the child cannot be watched, so it is killed and reaped before returning;
    // errno is saved first because kill and waitpid may change it.
    if (!pidfd) {
      int e = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return Fail(Error::FromErrno("pidfd_open", e));
    }
    auto dev = std::make_unique<WireGuardGoDevice>(pid, std::move(pidfd), std::move(ours),
                                                   PathJoin(opts_.socketDir, tun.name + ".sock"));
    if (auto r = dev->WaitReady(Clock::now() + kStartTimeout); !r) {
      // Close stops and reaps the child before the error is returned.
      dev->Close();
      return Fail(r.error());
    }
    // wireguard-go sets its own default MTU when it takes the TUN over.
    if (auto r = SetMTU(tun.name, opts_.mtu); !r) {
      dev->Close();
      return Fail(r.error());
    }
    return std::unique_ptr<Device>(std::move(dev));
  }

 private:
  Result<std::string> ProgramPath() const {
    // A program containing a slash is used as given; otherwise it is looked up in PATH on every
    // call.
    if (opts_.program.find('/') != std::string::npos) return opts_.program;
    return LookPath(opts_.program);
  }

  // wireguard-go up to 0.0.20230223 reads and writes its TUN with the 4-byte
  // packet information header (its own TUN leaves IFF_NO_PI off for a
  // link-state trick); later versions expect IFF_NO_PI. The TUN is made the
  // way the installed engine will read it, or no packet gets through.
  bool PacketInfo() {
    // Probed once per engine and then cached.
    if (!packetInfo_) packetInfo_ = ProbePacketInfo();
    return *packetInfo_;
  }

  bool ProbePacketInfo() const {
    auto program = ProgramPath();
    if (!program) return false;
    auto run = RunCaptured(*program, {"--version"});
    if (!run || !run->ok) return false;
    // Takes the 8 characters after "v0.0.", so "v0.0.20220316" gives "20220316", which is at or
    // before the cutoff and means the header is used. Any failure to run or parse counts as no
    // header.
    size_t at = run->output.find("v0.0.");
    if (at == std::string::npos) return false;
    std::string date = run->output.substr(at + 5, 8);
    if (date.size() != 8 || date.find_first_not_of("0123456789") != std::string::npos) return false;
    // Strings of 8 digits compare in the same order as their numbers.
    return date <= "20230223";
  }

  WireGuardGoOptions opts_;
  std::optional<bool> packetInfo_;
};

}  // namespace

std::unique_ptr<Engine> NewWireGuardGoEngine(WireGuardGoOptions opts) {
  return std::make_unique<WireGuardGoEngine>(std::move(opts));
}

void StopLeftoverEngine(const std::string& name, const std::string& socketDir) {
  // Nothing listening on the socket means there is nothing to stop.
  auto fd = DialUnix(PathJoin(socketDir, name + ".sock"));
  if (!fd) return;
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED names the process at the other end of the socket. An unknown pid or this process
  // itself is left alone.
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0 ||
      cred.pid == ::getpid()) {
    return;
  }
  // Only a wireguard-go: the socket name is ours, the process may not be.
  auto comm = ReadFile(Format("/proc/%d/comm", cred.pid));
  // The comm file ends in a newline, hence the comparison text.
  if (!comm || *comm != "wireguard-go\n") return;
  UniqueFd pidfd(PidfdOpen(cred.pid));
  if (!pidfd) return;
  pollfd p{pidfd.get(), POLLIN, 0};
  PidfdSignal(pidfd.get(), SIGTERM);
  // Waits up to kStopTimeout for an exit after SIGTERM, then sends SIGKILL and waits once more.
  if (::poll(&p, 1, static_cast<int>(kStopTimeout.count())) <= 0) {
    PidfdSignal(pidfd.get(), SIGKILL);
    ::poll(&p, 1, static_cast<int>(kStopTimeout.count()));
  }
}

}  // namespace quenby::tunnel
