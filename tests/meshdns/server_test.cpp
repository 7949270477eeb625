// The responder on a real socket: port choice, dig, Close, receive faults.
// Every test runs in a network namespace of its own so that ports 53 and
// 5353 of the host are never touched.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "meshdns/dns.h"
#include "query.h"

extern char** environ;

// Receive faults are injected here: the responder's call to recvmmsg binds
// to this definition, which fails as often as asked and otherwise passes on.
namespace {
std::atomic<int> gFailReceives{0};
std::atomic<int> gFailErrno{0};
}  // namespace

extern "C" int recvmmsg(int fd, struct mmsghdr* msgs, unsigned int n, int flags,
                        struct timespec* timeout) {
  using Fn = int (*)(int, struct mmsghdr*, unsigned int, int, struct timespec*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "recvmmsg"));
  if (gFailReceives.load() > 0) {
    gFailReceives.fetch_sub(1);
    errno = gFailErrno.load();
    return -1;
  }
  return real(fd, msgs, n, flags, timeout);
}

namespace quenby::meshdns {
namespace {

using testing::Bytes;
using testing::kA;
using testing::Query;

// Runs fn on a thread inside a fresh network namespace with loopback up.
// Sockets and child processes made by that thread live in the namespace;
// it disappears with them.
void InOwnNetns(const std::function<void()>& fn) {
  std::string skip;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("cannot create a network namespace: ") + std::strerror(errno);
      return;
    }
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ASSERT_EQ(::ioctl(s.get(), SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(s.get(), SIOCSIFFLAGS, &ifr), 0);
    fn();
  });
  t.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

#define REQUIRE_ROOT()                                                        \
  do {                                                                        \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace"; \
  } while (0)

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Takes 127.0.0.1:port for as long as the result lives.
UniqueFd TakePort(int port) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
  return s;
}

// A UDP client connected to the responder: a closed port shows up as
// ECONNREFUSED instead of silence.
UniqueFd Connect(int port) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

// Sends q and waits for the reply. The generous deadline only guards
// against a hang; no assertion depends on timing.
std::optional<Bytes> Exchange(int sock, const Bytes& q, int* err = nullptr) {
  if (::send(sock, q.data(), q.size(), 0) < 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  pollfd p{sock, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
  Bytes buf(2048);
  ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
  if (n < 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  buf.resize(n);
  return buf;
}

struct ProgramRun {
  int status = -1;
  std::string out;
};

// Runs a program without a shell and collects its standard output.
ProgramRun RunProgram(std::vector<std::string> args) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  ProgramRun r;
  if (rc != 0) {
    ::close(pipefd[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
  ::close(pipefd[0]);
  int status;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

const Table kTable = {
    {"nas", {100, 64, 0, 2}},
    {"Laptop", {100, 64, 0, 3}},
    {"客厅", {100, 64, 0, 4}},
};

// Runs fn in a namespace of its own (see InOwnNetns) with a server listening
// there, serving table unless it is null, and a client socket connected to it.
void WithServer(const Table* table, const std::function<void(Server& s, int client)>& fn) {
  InOwnNetns([&] {
    auto s = Server::New();
    auto addr = s->Listen();
    ASSERT_TRUE(addr) << addr.error().text();
    if (table != nullptr) s->Set(*table);
    UniqueFd c = Connect(PortOf(*addr));
    fn(*s, c.get());
  });
}

TEST(Listen, FallsBackFrom53To5353ToSystemPort) {
  REQUIRE_ROOT();
  InOwnNetns([] {
    {
      auto s = Server::New();
      auto addr = s->Listen();
      ASSERT_TRUE(addr) << addr.error().text();
      EXPECT_EQ(*addr, "127.0.0.1:53");
      EXPECT_EQ(s->Addr(), "127.0.0.1:53");
    }
    {
      UniqueFd taken53 = TakePort(53);
      auto s = Server::New();
      auto addr = s->Listen();
      ASSERT_TRUE(addr) << addr.error().text();
      EXPECT_EQ(*addr, "127.0.0.1:5353");
    }
    {
      UniqueFd taken53 = TakePort(53);
      UniqueFd taken5353 = TakePort(5353);
      auto s = Server::New();
      auto addr = s->Listen();
      ASSERT_TRUE(addr) << addr.error().text();
      ASSERT_TRUE(addr->starts_with("127.0.0.1:")) << *addr;
      int port = PortOf(*addr);
      EXPECT_NE(port, 0);
      EXPECT_NE(port, 53);
      EXPECT_NE(port, 5353);
      // And it serves there.
      s->Set(kTable);
      UniqueFd c = Connect(port);
      auto reply = Exchange(c.get(), Query(5, {"nas", "vemto"}, kA));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->size(), 12u + 11 + 4 + 16);
    }
  });
}

TEST(Listen, SecondListenRefused) {
  REQUIRE_ROOT();
  InOwnNetns([] {
    auto s = Server::New();
    ASSERT_TRUE(s->Listen());
    EXPECT_FALSE(s->Listen());
    EXPECT_EQ(s->Addr(), "127.0.0.1:53");
  });
}

TEST(Dig, AnswersRealQueries) {
  REQUIRE_ROOT();
  InOwnNetns([] {
    UniqueFd taken53 = TakePort(53);  // serve on 5353 to show -p matters
    auto s = Server::New();
    auto addr = s->Listen();
    ASSERT_TRUE(addr);
    s->Set(kTable);
    std::string port = std::to_string(PortOf(*addr));
    auto dig = [&](std::vector<std::string> extra) {
      std::vector<std::string> args = {"dig", "@127.0.0.1", "-p", port, "+time=5", "+tries=1"};
      args.insert(args.end(), extra.begin(), extra.end());
      return RunProgram(args);
    };
    struct Case {
      std::vector<std::string> args;
      std::string want;
    };
    const Case cases[] = {
        {{"+short", "nas.vemto"}, "100.64.0.2\n"},
        {{"+short", "NAS.VEMTO."}, "100.64.0.2\n"},
        {{"+short", "laptop.vemto"}, "100.64.0.3\n"},
        {{"+short", "+noedns", "nas.vemto"}, "100.64.0.2\n"},
        {{"+short", "xn--imrr2q.vemto"}, "100.64.0.4\n"},
        {{"+short", "nas.vemto", "AAAA"}, ""},
    };
    for (const auto& c : cases) {
      ProgramRun r = dig(c.args);
      EXPECT_EQ(r.status, 0) << c.args.back();
      EXPECT_EQ(r.out, c.want) << c.args.back();
    }
    for (std::vector<std::string> args :
         {std::vector<std::string>{"nobody.vemto"}, {"nas.vemto", "AAAA"}, {"example.com"}}) {
      ProgramRun r = dig(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.out.find("status: NXDOMAIN"), std::string::npos) << args[0] << "\n" << r.out;
    }
    ProgramRun full = dig({"nas.vemto"});
    EXPECT_NE(full.out.find("status: NOERROR"), std::string::npos) << full.out;
    EXPECT_NE(full.out.find("nas.vemto.\t\t30\tIN\tA\t100.64.0.2"), std::string::npos) << full.out;
  });
}

TEST(Serve, UTF8NameOnTheWireAndNewTableAtOnce) {
  REQUIRE_ROOT();
  WithServer(nullptr, [](Server& s, int c) {
    Bytes q = Query(77, {"客厅", "vemto"}, kA);
    auto before = Exchange(c, q);
    ASSERT_TRUE(before);
    EXPECT_EQ((*before)[3], 0x83);  // empty table: NXDOMAIN
    s.Set(kTable);
    auto after = Exchange(c, q);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)[3], 0x80);
    EXPECT_EQ(Bytes(after->end() - 4, after->end()), (Bytes{100, 64, 0, 4}));
  });
}

TEST(Serve, MalformedDatagramsAreIgnoredAndServingGoesOn) {
  REQUIRE_ROOT();
  WithServer(&kTable, [](Server&, int c) {
    for (Bytes junk : {Bytes{}, Bytes{1, 2, 3}, Bytes(1500, 0xC0), Bytes(4000, 0x3F)}) {
      ASSERT_GE(::send(c, junk.data(), junk.size(), 0), 0);
    }
    auto reply = Exchange(c, Query(9, {"nas", "vemto"}, kA));
    ASSERT_TRUE(reply);
    // The first reply to arrive is the one to the good query: the junk got none.
    EXPECT_EQ((*reply)[0], 0);
    EXPECT_EQ((*reply)[1], 9);
  });
}

TEST(Serve, DatagramLongerThan1500IsReadAsItsFirst1500Bytes) {
  REQUIRE_ROOT();
  WithServer(nullptr, [](Server&, int c) {
    Bytes q = Query(3, {"nobody", "vemto"}, kA);
    q.resize(2000, 0xAA);
    auto reply = Exchange(c, q);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 1500u);
    EXPECT_EQ((*reply)[3], 0x83);
  });
}

TEST(Serve, ReceiveFaultsDoNotEndServing) {
  REQUIRE_ROOT();
  WithServer(&kTable, [](Server&, int c) {
    for (int err : {EINTR, ENOMEM, ENOBUFS, ECONNREFUSED, EHOSTUNREACH}) {
      gFailErrno = err;
      gFailReceives = 3;
      auto reply = Exchange(c, Query(11, {"nas", "vemto"}, kA));
      ASSERT_TRUE(reply) << std::strerror(err);
      EXPECT_EQ(gFailReceives.load(), 0) << std::strerror(err);
      EXPECT_EQ((*reply)[3], 0x80);
    }
  });
}

TEST(Close, EndsServingAtOnceAndIsSafeTwice) {
  REQUIRE_ROOT();
  WithServer(&kTable, [](Server& s, int c) {
    ASSERT_TRUE(Exchange(c, Query(1, {"nas", "vemto"}, kA)));
    // The serving task is blocked waiting for the next datagram; Close
    // returns only once it has ended.
    EXPECT_TRUE(s.Close());
    EXPECT_TRUE(s.Close());
    EXPECT_EQ(s.Addr(), "127.0.0.1:53");
    // The port is closed: the kernel refuses the datagram.
    int err = 0;
    auto reply = Exchange(c, Query(2, {"nas", "vemto"}, kA), &err);
    EXPECT_FALSE(reply);
    EXPECT_EQ(err, ECONNREFUSED);
    // And the port is free again.
    UniqueFd again = TakePort(53);
  });
}

TEST(Close, BeforeListenAndDestructorWithoutClose) {
  REQUIRE_ROOT();
  InOwnNetns([] {
    auto idle = Server::New();
    EXPECT_TRUE(idle->Close());
    {
      auto s = Server::New();
      ASSERT_TRUE(s->Listen());
    }  // destroyed while serving
    UniqueFd again = TakePort(53);
  });
}

}  // namespace
}  // namespace quenby::meshdns
