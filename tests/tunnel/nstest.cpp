/*
 * Test helpers that run a body inside fresh network, mount and PID namespaces and report its
 * results back. NsProcess forks a child that sets up the namespaces and forks again, so the body
 * runs as PID 1. That process adds a listener that writes each failed assertion to a pipe as a
 * record ending in 0x1e, and Wait turns those records back into failures in the parent. Channel
 * carries newline-terminated lines over a socketpair, starting with a "ready" handshake. Exec,
 * Ping, UAPIServerPid and DropNetAdmin serve bodies run this way.
 */
#include "nstest.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>

#include "tunnel/userspace.h"

extern char** environ;

namespace quenby::testing {

namespace {

// Retries after EINTR and keeps going after short writes; any other error or a zero-byte write
// ends it silently.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until EOF or error, so it returns only once every holder of the write end has closed it.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends the child's failed assertions to the parent.
class FailureForwarder : public ::testing::EmptyTestEventListener {
 public:
  explicit FailureForwarder(int fd) : fd_(fd) {}
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (!r.failed()) return;
    // Each record ends with a newline plus 0x1e. Wait splits on 0x1e, so a message may itself
    // contain newlines.
    std::string msg = std::string(r.file_name() ? r.file_name() : "?") + ":" +
                      std::to_string(r.line_number()) + ": " + r.message() + "\n\x1e";
    WriteAll(fd_, msg);
  }

 private:
  int fd_;
};

int gFailFd = -1;  // in the namespace process: where failures go

void Die(const char* what) {
  std::string msg = std::string("namespace setup: ") + what + ": " + std::strerror(errno) + "\n\x1e";
  // Exit status 2 comes with a reported message, so Wait shows that message and adds no
  // abnormal-exit failure.
  WriteAll(gFailFd, msg);
  ::_exit(2);
}

// In the forked child: new namespaces, then a grandchild as PID 1 of the
// new PID namespace runs the body; when it exits, the kernel kills every
// process left in that namespace.
[[noreturn]] void ChildMain(const std::function<void(Channel&)>& body, int failFd, int chanFd) {
  gFailFd = failFd;
  // CLONE_NEWPID affects only children created afterwards, which is why the body runs in a process
  // forked below.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0) Die("unshare");
  // Recursive private propagation keeps the /run, /proc and /sys mounts below out of the host's
  // mount tree.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
  // A private tmpfs gives /run/wireguard its own empty directory for interface sockets.
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) Die("tmpfs /run");
  if (::mkdir("/run/wireguard", 0755) != 0) Die("mkdir /run/wireguard");
  pid_t init = ::fork();
  if (init < 0) Die("fork");
  // The middle process only waits and passes on the exit code, or 3 when the namespace process
  // died from a signal.
  if (init > 0) {
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  }
  // PID 1 of the new namespace.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Fresh proc and sysfs mounts reflect this PID and network namespace, so /sys/class/net lists
  // only links made here.
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    Die("mount /proc");
  }
  if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    Die("mount /sys");
  }
  if (!Exec({"ip", "link", "set", "lo", "up"})) Die("lo up");
  // Appended in this process only; gtest owns the listener once appended, and failures from here
  // on reach the parent.
  auto* forwarder = new FailureForwarder(failFd);
  ::testing::UnitTest::GetInstance()->listeners().Append(forwarder);
  Channel ch(chanFd);
  // NsProcess's constructor blocks until this line arrives.
  ch.Send("ready");
  body(ch);
  (void)TeardownUserspace("");
  // Failures were already forwarded, so the exit code only records whether any happened.
  bool failed = ::testing::Test::HasFailure();
  ::_exit(failed ? 1 : 0);
}

}  // namespace

void Channel::Send(std::string_view line) const {
  std::string s(line);
  s += '\n';
  WriteAll(fd_, s);
}

// Reads one byte at a time so nothing past the newline is consumed. EOF or an error returns the
// partial line, which is empty if nothing came.
std::string Channel::Recv() const {
  std::string out;
  char c;
  for (;;) {
    ssize_t n = ::read(fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    out += c;
  }
  return out;
}

void Channel::Expect(std::string_view line) const { EXPECT_EQ(Recv(), line); }

NsProcess::NsProcess(std::function<void(Channel&)> body) {
  int fails[2], chan[2];
  // Close-on-exec keeps programs started with Exec from holding these ends, which would delay EOF.
  if (::pipe2(fails, O_CLOEXEC) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, chan)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // Flushes stdio buffers so output pending before fork is not written twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (pid == 0) {
    ::close(fails[0]);
    ::close(chan[0]);
    ChildMain(body, fails[1], chan[1]);
  }
  ::close(fails[1]);
  ::close(chan[1]);
  // The write ends were closed just above, so EOF on failures_ arrives only when every process
  // holding them has exited.
  pid_ = pid;
  failures_ = fails[0];
  channel_ = Channel(chan[0]);
  // The namespaces exist once the child says so.
  if (channel_.Recv() != "ready") ADD_FAILURE() << "namespace process did not start";
}

NsProcess::~NsProcess() { Wait(); }

void NsProcess::Wait() {
  if (pid_ < 0) return;
  // Closing our end of the channel ends a child blocked in Recv.
  std::string reported = ReadAll(failures_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(failures_);
  ::close(channel_.fd());
  pid_ = -1;
  size_t start = 0;
  // Splits records on 0x1e; for example, "a.cpp:9: boom\n\x1e" gives one failure, and a final
  // record with no separator is still reported.
  while (start < reported.size()) {
    size_t end = reported.find('\x1e', start);
    if (end == std::string::npos) end = reported.size();
    ADD_FAILURE() << "in namespace: " << reported.substr(start, end - start);
    start = end + 1;
  }
  // A nonzero exit counts as abnormal only when nothing was reported, while death by signal always
  // does.
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && reported.empty())) {
    ADD_FAILURE() << "namespace process ended abnormally, status " << status;
  }
}

void RunInNamespace(std::function<void()> body) {
  // The body ignores the channel, and Wait runs at once, so RunInNamespace returns only after the
  // body has finished.
  NsProcess p([&](Channel&) { body(); });
  p.Wait();
}

Result<std::string> Exec(const std::vector<std::string>& argv) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdout and stderr share one pipe, so both the returned output and error texts hold the two
  // interleaved.
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // Searches PATH, and posix_spawnp returns the error number instead of setting errno.
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return Fail(Error::FromErrno("spawn " + argv[0], rc));
  }
  // The parent closed its write end, so ReadAll ends once the child and anything it started close
  // their output.
  std::string out = ReadAll(p[0]);
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    // The command words are joined, each followed by a space, and the combined output comes after
    // "failed: ".
    return Fail(Error(cmd + "failed: " + out));
  }
  return out;
}

bool PingOnce(const std::string& dst, int timeoutMs) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, dst.c_str(), &to.sin_addr);
  icmphdr req{};
  req.type = ICMP_ECHO;
  // The id is the low 16 bits of the pid and is used to match the reply.
  req.un.echo.id = htons(static_cast<uint16_t>(::getpid()));
  req.un.echo.sequence = htons(1);
  // Checksum over the 8-byte header.
  uint32_t sum = 0;
  auto* words = reinterpret_cast<uint16_t*>(&req);
  // Takes the one's-complement sum over the four 16-bit words of the 8-byte header, folding
  // carries back into 16 bits.
  for (size_t i = 0; i < sizeof req / 2; ++i) sum += words[i];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  req.checksum = static_cast<uint16_t>(~sum);
  bool ok = false;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(sizeof req)) {
    pollfd p{fd, POLLIN, 0};
    // Each poll waits up to timeoutMs afresh, so unrelated ICMP traffic can stretch the total
    // wait.
    while (!ok && ::poll(&p, 1, timeoutMs) > 0) {
      char buf[1500];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // Raw ICMP sockets also deliver the IP header. Packets too short for both headers are
      // skipped, and ihl*4 finds where the ICMP header starts.
      if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(icmphdr))) continue;
      auto* ip = reinterpret_cast<iphdr*>(buf);
      auto* icmp = reinterpret_cast<icmphdr*>(buf + ip->ihl * 4);
      ok = from.sin_addr.s_addr == to.sin_addr.s_addr && icmp->type == ICMP_ECHOREPLY &&
           icmp->un.echo.id == req.un.echo.id;
    }
  }
  ::close(fd);
  return ok;
}

bool Ping(const std::string& dst, int tries) {
  for (int i = 0; i < tries; ++i) {
    // Each try waits up to one second.
    if (PingOnce(dst, 1000)) return true;
  }
  return false;
}

pid_t UAPIServerPid(const std::string& iface) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path sits under /run/wireguard, which ChildMain mounts privately inside the namespace.
  std::string path = "/run/wireguard/" + iface + ".sock";
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  pid_t pid = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED yields the credentials of the listening process, so the pid is whoever serves
    // this socket; the result is -1 when the connection fails.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
  }
  ::close(fd);
  return pid;
}

void DropNetAdmin() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 capability sets span two 32-bit words: CAP_NET_ADMIN/32 picks the word and
  // CAP_NET_ADMIN%32 the bit.
  __user_cap_data_struct data[2]{};
  ASSERT_EQ(::syscall(SYS_capget, &hdr, data), 0);
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  // Clearing the bit from the permitted set as well means the process cannot raise the capability
  // again.
  data[CAP_NET_ADMIN / 32].permitted &= ~(1u << (CAP_NET_ADMIN % 32));
  data[CAP_NET_ADMIN / 32].inheritable &= ~(1u << (CAP_NET_ADMIN % 32));
  ASSERT_EQ(::syscall(SYS_capset, &hdr, data), 0) << std::strerror(errno);
}

}  // namespace quenby::testing
