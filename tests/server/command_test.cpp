// The quenby-control executable as a user runs it: serve on a port the
// kernel picks, stop on a signal, create setup keys, serve HTTPS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/fd.h"
#include "harness.h"
#include "support/files.h"

// Declared here so posix_spawn can hand the child the test process's own environment unchanged.
extern char** environ;

namespace quenby::server {
namespace {

// posix_spawn, unlike posix_spawnp, does no PATH lookup, so the spawned program must be named by a
// full path such as this one built from the build directory.
const std::string kBinary = std::string(QUENBY_BINARY_DIR) + "/server/quenby-control";

// A child process with its standard output on a pipe and its standard error
// in a file. Killed and reaped on destruction if still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& stderrPath) {
    int fds[2];
    // With O_CLOEXEC, neither pipe end survives into the child except through the dup2 onto
    // descriptor 1, which is not close-on-exec. If the pipe fails, pid_ stays -1 and started()
    // reports false.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Both ends are owned here, so the parent's write end closes when the constructor returns.
    // Once the child exits, no writer is left, and the parent's read sees end of file instead of
    // waiting.
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
    // Standard error is opened inside the child and truncated, so each run replaces the text of
    // the previous run that used the same path.
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> args;
    // posix_spawn takes non-const char pointers. The strings in argv outlive the call, so these
    // pointers stay valid until the spawn returns.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // On a spawn failure, readEnd is dropped and pid_ stays -1, so the destructor neither kills
    // nor waits.
    if (rc != 0) return;
    pid_ = pid;
    out_ = std::move(readEnd);
  }
  ~Child() {
    // Kill, then reap, so no zombie outlives the test. This is skipped once Wait() has reaped the
    // child and set pid_ to -1.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  // The next line of standard output; empty when the output ends, or after
  // 30 seconds so a broken build fails the test instead of hanging it.
  std::string ReadLine() {
    for (;;) {
      // Lines already buffered are returned before anything more is read. One read can bring
      // several lines, and the remainder stays in buf_ for the next ReadLine or for ReadAll.
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_.get(), POLLIN, 0};
      // A timeout or a poll error both yield an empty line, which AnnouncedPort turns into 0, so
      // the test's ASSERT fails with the line printed.
      if (::poll(&p, 1, 30000) <= 0) return {};
      char chunk[512];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      // Zero means end of file: every write end is closed, normally because the child exited.
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The rest of standard output, up to its end.
  std::string ReadAll() {
    // Starts from whatever ReadLine left in buf_, so no bytes are lost between a ReadLine and a
    // later ReadAll.
    std::string all = std::exchange(buf_, {});
    for (;;) {
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return all;
      char chunk[512];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return all;
      all.append(chunk, static_cast<size_t>(n));
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit code, or -1 when the process did not exit normally.
  int Wait() {
    int status = 0;
    // If waitpid fails, pid_ is left set, so the destructor still kills and reaps the child.
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
  std::string buf_;
};

// The port of "quenby-control listening on <scheme>://127.0.0.1:<port>", or 0.
int AnnouncedPort(const std::string& line, const std::string& scheme) {
  const std::string prefix = "quenby-control listening on " + scheme + "://127.0.0.1:";
  // rfind starting at position 0 tests only whether the line begins with the prefix.
  if (line.rfind(prefix, 0) != 0) return 0;
  std::string port = line.substr(prefix.size());
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return std::stoi(port);
}

class Command : public quenby::testing::TempDirTest {
 protected:

  struct Run {
    int code;
    std::string out, err;
  };
  Run RunToEnd(std::vector<std::string> args) {
    // The binary's path becomes both the spawn target and argv[0].
    args.insert(args.begin(), kBinary);
    Child c(args, errPath_);
    EXPECT_TRUE(c.started());
    // All output is read before Wait, so the child can never block on a full pipe while the parent
    // waits for it to exit.
    std::string out = c.ReadAll();
    int code = c.Wait();
    // Standard error is read only after Wait, when the child has finished writing the file.
    return {code, out, quenby::testing::Slurp(errPath_)};
  }

  // The base class is constructed first, so dir_ already holds the temporary directory when these
  // initialisers run.
  const std::string db_ = dir_ + "/control.db", errPath_ = dir_ + "/stderr";
};

TEST_F(Command, ServeAnnouncesItsPortAndStopsOnSignals) {
  // Each signal gets a fresh child on the same database and stderr path. Wait reaps it before the
  // next iteration, so the file is truncated anew.
  for (int sig : {SIGTERM, SIGINT}) {
    Child c({kBinary, "serve", "--listen", "127.0.0.1:0", "--db", db_}, errPath_);
    ASSERT_TRUE(c.started());
    std::string line = c.ReadLine();
    // Port 0 lets the kernel choose, so the real port is known only from the first line the server
    // prints.
    int port = AnnouncedPort(line, "http");
    ASSERT_GT(port, 0) << line;
    httplib::Client client("127.0.0.1", port);
    auto page = client.Get("/register/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    c.Signal(sig);
    EXPECT_EQ(c.Wait(), 0) << "signal " << sig;
    // The request log goes to standard error. It is read after Wait, so the line for the page
    // fetched above must already be there.
    EXPECT_NE(quenby::testing::Slurp(errPath_).find("GET /register/ 200 "), std::string::npos);
  }
}

TEST_F(Command, SetupKeyCreate) {
  auto made = RunToEnd({"setup-key", "create", "--db", db_});
  EXPECT_EQ(made.code, 0) << made.err;
  ASSERT_TRUE(made.out.ends_with("\n")) << made.out;
  // Drops the single trailing newline. What remains must be exactly 64 lowercase hex digits.
  std::string key = made.out.substr(0, made.out.size() - 1);
  ASSERT_TRUE(testing::IsHex(key, 64)) << made.out;

  // An unknown account is a runtime failure, exit code 1, unlike the usage errors below, which
  // exit with 2.
  auto missing = RunToEnd({"setup-key", "create", "--db", db_, "--account", "nobody"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("no account named nobody"), std::string::npos) << missing.err;

  // The server that opens the same database takes the key.
  auto control = Control::Open(db_);
  ASSERT_TRUE(control);
  RegisterRequest req;
  req.SetupKey = key;
  req.Name = "sensor";
  req.PublicKey = testing::NewKey();
  auto reg = (*control)->Register(req, false);
  ASSERT_TRUE(reg) << reg.error().text;
  // The key's device is the first in its network, so it gets the first address.
  EXPECT_EQ(reg->Device.VirtualIP, "100.64.0.1");
}

TEST_F(Command, RefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, "usage:"},
      {{"launch"}, 2, "usage:"},
      {{"serve", "--port", "80"}, 2, "unknown flag --port"},
      {{"serve", "--listen"}, 2, "flag --listen needs a value"},
      {{"serve", "--listen", "localhost"}, 2, "want ADDR:PORT"},
      {{"serve", "--listen", "127.0.0.1:99999"}, 2, "bad port"},
      {{"serve", "--db", db_, "--listen=127.0.0.1:0", "--tls-cert", "c.pem"}, 1,
       "TLS needs both a certificate and a key"},
      {{"serve", "--db", db_, "--listen=127.0.0.1:0", "--tls-cert", "no.pem", "--tls-key",
        "no.pem"},
       1, "TLS: cannot load certificate"},
      {{"setup-key"}, 2, "usage:"},
  };
  // Each case is a separate process. Exit code 2 marks argument errors, and 1 marks failures after
  // parsing, such as loading TLS files. Only a substring of standard error is checked.
  for (const auto& c : cases) {
    auto r = RunToEnd(c.args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(Command, ServesHTTPS) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl command not installed";
  const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
  {
    Child gen({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
               "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
              dir_ + "/openssl.err");
    ASSERT_TRUE(gen.started());
    ASSERT_EQ(gen.Wait(), 0) << quenby::testing::Slurp(dir_ + "/openssl.err");
  }
  Child c({kBinary, "serve", "--listen", "127.0.0.1:0", "--db", db_, "--tls-cert", cert,
           "--tls-key", key},
          errPath_);
  std::string line = c.ReadLine();
  int port = AnnouncedPort(line, "https");
  ASSERT_GT(port, 0) << line << quenby::testing::Slurp(errPath_);

  httplib::SSLClient tls("127.0.0.1", port);
  // The self-signed certificate serves as its own trusted CA, so verification succeeds only
  // against this exact server.
  tls.set_ca_cert_path(cert.c_str());
  tls.enable_server_certificate_verification(true);
  auto page = tls.Get("/register/");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);

  httplib::Client plain("127.0.0.1", port);
  auto refused = plain.Get("/register/");
  // Plain HTTP on the TLS port must not produce a 200: either the request fails outright or it
  // gets some other status.
  EXPECT_TRUE(!refused || refused->status != 200);

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
}

}  // namespace
}  // namespace quenby::server
