/*
 * Checks how the on-disk device record is saved and loaded: SaveState's exact JSON bytes and file
 * modes, LoadState's parsing and error reporting, what is left on disk when the save stops at the
 * rename step, the environment-derived state directory and listen port, and the register request
 * built from a stored record. Each test works in its own TempDir. The only shared state is
 * gRename, which a test switches to Fail or Crash around one save and back to Real afterwards.
 * Golden cases go through save, load and re-encode, so the encoder and decoder are held to the
 * same bytes.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "control/state.h"
#include "support/files.h"
#include "support/scoped_env.h"

// Lets a test stop a save between writing the temporary file and renaming it
// over state.json: the static libraries under test call rename() through this.
namespace {
// Real forwards to the library call. Fail reports an error without touching the files. Crash ends
// the process at the moment of the rename.
enum class RenameMode { Real, Fail, Crash };
// Process-wide switch read by every rename() call in the process, so it must be back at Real
// before the next save runs.
RenameMode gRename = RenameMode::Real;
}  // namespace

// The C linkage and a signature and exception specification matching the libc declaration make
// this definition take the place of the library's for calls linked into the test executable.
extern "C" int rename(const char* from, const char* to) __THROW {
  switch (gRename) {
    // Follows the real call's failure convention, so an error that carries errno reports EIO to
    // the test.
    case RenameMode::Fail: errno = EIO; return -1;
    // _exit skips destructors, atexit handlers and stdio flushing, so the process ends as if
    // killed just before the rename. The parent checks for status 0 to see that this point was
    // reached.
    case RenameMode::Crash: ::_exit(0);
    case RenameMode::Real: break;
  }
  using Fn = int (*)(const char*, const char*);
  // RTLD_NEXT finds the next rename in symbol search order after this object. The static local
  // does the lookup once, on the first call that gets this far.
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}

namespace quenby {
namespace {

using testing::FileMode;
using testing::ScopedEnv;
using testing::Slurp;
using testing::TempDir;

// Sets every field to a non-default value, so the "all keys" golden case covers each optional key
// as well. The non-ASCII names check that UTF-8 text is written unescaped.
LocalState FullState() {
  LocalState s;
  s.DeviceID = "dev-7";
  s.Name = "书房电脑";
  s.PrivateKey = "aGQvlB1jyNVgrK4vvAFonK8brZAsqN8dmFTbzF7nWtN=";
  s.PublicKey = "cHVibGljLXB1YmxpYy1wdWJsaWMtcHVibGljLXB1Yi0=";
  s.VirtualIP = "100.64.0.7";
  s.ControlURL = "https://control.example";
  s.SetupKey = "sk-1";
  s.Username = "alice";
  s.DisplayName = "Alice";
  s.Token = "tok-9";
  s.RelayURL = "relay:3478";
  s.CIDR = "100.64.0.0/24";
  s.ListenPort = 41641;
  s.Endpoints = {"192.168.1.10:41641", "203.0.113.7:41641"};
  s.NetworkID = "net-1";
  s.NetworkName = "家";
  s.NetworkRole = "owner";
  s.NetworkPersonal = true;
  s.UseExit = "dev-2";
  s.ProvideExit = true;
  s.Advertise = {"192.168.1.0/24"};
  s.MagicDNS = true;
  return s;
}

// One golden case: the record to save and the exact file text expected back.
struct GoldenCase {
  const char* name;
  LocalState state;
  std::string want;
};

// The minimal record shows which keys are always written (the eight strings and the port) and
// which are omitted when empty or false. The other records cover escaping and out-of-range ports.
std::vector<GoldenCase> GoldenCases() {
  LocalState minimal;
  LocalState escaped;
  escaped.Name = "<a&b> \"q\" \\ \x01 \xe2\x80\xa8 é";
  escaped.ListenPort = -5;
  LocalState setupKey;
  setupKey.DeviceID = "dev-3";
  setupKey.SetupKey = "sk-abc";
  // 99999 is above 65535 yet is saved unchanged, as the golden text shows, while -5 is likewise
  // kept; only a port of 0 is replaced.
  setupKey.ListenPort = 99999;
  return {
      {"all keys", FullState(),
       "{\n"
       "  \"device_id\": \"dev-7\",\n"
       "  \"name\": \"书房电脑\",\n"
       "  \"private_key\": \"aGQvlB1jyNVgrK4vvAFonK8brZAsqN8dmFTbzF7nWtN=\",\n"
       "  \"public_key\": \"cHVibGljLXB1YmxpYy1wdWJsaWMtcHVibGljLXB1Yi0=\",\n"
       "  \"virtual_ip\": \"100.64.0.7\",\n"
       "  \"control_url\": \"https://control.example\",\n"
       "  \"setup_key\": \"sk-1\",\n"
       "  \"username\": \"alice\",\n"
       "  \"display_name\": \"Alice\",\n"
       "  \"token\": \"tok-9\",\n"
       "  \"relay_url\": \"relay:3478\",\n"
       "  \"cidr\": \"100.64.0.0/24\",\n"
       "  \"listen_port\": 41641,\n"
       "  \"endpoints\": [\n"
       "    \"192.168.1.10:41641\",\n"
       "    \"203.0.113.7:41641\"\n"
       "  ],\n"
       "  \"network_id\": \"net-1\",\n"
       "  \"network_name\": \"家\",\n"
       "  \"network_role\": \"owner\",\n"
       "  \"network_personal\": true,\n"
       "  \"use_exit\": \"dev-2\",\n"
       "  \"provide_exit\": true,\n"
       "  \"advertise\": [\n"
       "    \"192.168.1.0/24\"\n"
       "  ],\n"
       "  \"magic_dns\": true\n"
       "}"},
      {"minimal record, port 0 saved as 51820", minimal,
       "{\n"
       "  \"device_id\": \"\",\n"
       "  \"name\": \"\",\n"
       "  \"private_key\": \"\",\n"
       "  \"public_key\": \"\",\n"
       "  \"virtual_ip\": \"\",\n"
       "  \"control_url\": \"\",\n"
       "  \"relay_url\": \"\",\n"
       "  \"cidr\": \"\",\n"
       "  \"listen_port\": 51820\n"
       "}"},
      {"HTML and control characters escaped, negative port kept", escaped,
       "{\n"
       "  \"device_id\": \"\",\n"
       "  \"name\": \"\\u003ca\\u0026b\\u003e \\\"q\\\" \\\\ \\u0001 \\u2028 é\",\n"
       "  \"private_key\": \"\",\n"
       "  \"public_key\": \"\",\n"
       "  \"virtual_ip\": \"\",\n"
       "  \"control_url\": \"\",\n"
       "  \"relay_url\": \"\",\n"
       "  \"cidr\": \"\",\n"
       "  \"listen_port\": -5\n"
       "}"},
      {"setup-key device: no token or account keys", setupKey,
       "{\n"
       "  \"device_id\": \"dev-3\",\n"
       "  \"name\": \"\",\n"
       "  \"private_key\": \"\",\n"
       "  \"public_key\": \"\",\n"
       "  \"virtual_ip\": \"\",\n"
       "  \"control_url\": \"\",\n"
       "  \"setup_key\": \"sk-abc\",\n"
       "  \"relay_url\": \"\",\n"
       "  \"cidr\": \"\",\n"
       "  \"listen_port\": 99999\n"
       "}"},
  };
}

// The directory "a/b" does not exist yet, so the save must create both levels; the new directory
// gets mode 0700 and the file 0600. Re-encoding the loaded record must reproduce the golden bytes,
// so any field the decoder drops fails here.
TEST(StateFile, SaveWritesGoldenBytesAndLoadsThemBack) {
  for (GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string dir = tmp / "a/b";
    // Works on a copy because SaveState takes the record by non-const reference and can rewrite
    // its port.
    LocalState s = c.state;
    ASSERT_TRUE(SaveState(dir, s));
    EXPECT_EQ(Slurp(StatePath(dir)), c.want);
    EXPECT_EQ(FileMode(dir), 0700);
    EXPECT_EQ(FileMode(StatePath(dir)), 0600);

    auto back = LoadState(dir);
    ASSERT_TRUE(back) << back.error().text();
    // EncodeState produces the same bytes without touching disk, which lets the round trip be
    // compared directly.
    EXPECT_EQ(EncodeState(*back), c.want);
  }
}

// The default port is written back into the caller's record, so the caller holds the same value
// that went to disk.
TEST(StateFile, SaveTurnsPortZeroInto51820InTheCallersRecord) {
  TempDir tmp;
  LocalState s;
  ASSERT_TRUE(SaveState(tmp.path(), s));
  EXPECT_EQ(s.ListenPort, 51820);
}

// Modes 0700 and 0600 apply only to a directory and file the save creates. An existing 0750
// directory, and a file changed to 0640, keep their modes even though the second save replaces the
// file.
TEST(StateFile, SaveKeepsTheModesOfExistingDirectoryAndFile) {
  TempDir tmp;
  std::string dir = tmp / "state";
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  LocalState s;
  ASSERT_TRUE(SaveState(dir, s));
  ASSERT_EQ(::chmod(StatePath(dir).c_str(), 0640), 0);
  s.Name = "again";
  ASSERT_TRUE(SaveState(dir, s));
  EXPECT_EQ(FileMode(dir), 0750);
  EXPECT_EQ(FileMode(StatePath(dir)), 0640);
}

// A regular file used as a path component makes directory creation fail with ENOTDIR, and the
// error keeps that errno rather than just its text.
TEST(StateFile, SaveFailsWhenTheDirectoryCannotBeMade) {
  TempDir tmp;
  std::string blocker = tmp / "file";
  { std::ofstream(blocker) << "x"; }
  LocalState s;
  auto r = SaveState(blocker + "/dir", s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasErrno(ENOTDIR)) << r.error().text();
}

// Each case either writes the given text as state.json or leaves the file absent, then checks the
// loaded port or a substring of the error.
TEST(StateFile, LoadTable) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool ok;
    int port;
    const char* errorHas;
  };
  // On load, port 0 and an absent port both become 51820, while -3 is kept. Keys match regardless
  // of case, unknown keys are skipped, and type errors name the offending field.
  const Case cases[] = {
      {"port 0 becomes 51820", R"({"listen_port": 0})", true, 51820, ""},
      {"absent port becomes 51820", R"({"name": "x"})", true, 51820, ""},
      {"negative port kept", R"({"listen_port": -3})", true, -3, ""},
      {"keys matched regardless of case", R"({"LISTEN_PORT": 7, "Name": "x"})", true, 7, ""},
      {"unknown keys ignored", R"({"listen_port": 9, "extra": [1]})", true, 9, ""},
      {"no file", nullptr, false, 0, "No such file or directory"},
      {"empty file", "", false, 0, "unexpected end of JSON input"},
      {"truncated", R"({"name": "x)", false, 0, "unexpected end of JSON input"},
      {"wrong type", R"({"listen_port": "51820"})", false, 0, "listen_port"},
      {"list where text belongs", R"({"name": ["x"]})", false, 0, "name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The temporary stream closes at the end of the statement, so the file is complete before
    // LoadState reads it.
    if (c.content != nullptr) std::ofstream(StatePath(tmp.path())) << c.content;
    auto r = LoadState(tmp.path());
    // The error text is read only when r failed, because r.error() is valid only then.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
    if (c.ok) {
      EXPECT_EQ(r->ListenPort, c.port);
    } else {
      EXPECT_NE(r.error().text().find(c.errorHas), std::string::npos) << r.error().text();
    }
  }
}

// Loading from a directory that does not exist keeps ENOENT testable through HasErrno.
TEST(StateFile, MissingFileKeepsItsErrno) {
  TempDir tmp;
  auto r = LoadState(tmp / "nowhere");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasErrno(ENOENT));
}

// Lists the names in dir other than "." and "..", in readdir order, which is unspecified. It
// returns an empty list if the directory cannot be opened. Callers compare only one-entry lists or
// counts.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// The previous file must stay byte for byte, and the temporary must be removed, so state.json is
// the only entry left.
TEST(StateFile, AFailedRenameLeavesTheOldFileAndNoTemporary) {
  TempDir tmp;
  LocalState old = FullState();
  ASSERT_TRUE(SaveState(tmp.path(), old));
  std::string before = Slurp(StatePath(tmp.path()));

  LocalState next;
  next.Name = "new";
  // Fail is on only for this one call.
  gRename = RenameMode::Fail;
  auto r = SaveState(tmp.path(), next);
  // Reset before any ASSERT, so a returning assertion cannot leave later saves failing.
  gRename = RenameMode::Real;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasErrno(EIO)) << r.error().text();
  EXPECT_EQ(Slurp(StatePath(tmp.path())), before);
  EXPECT_EQ(DirEntries(tmp.path()), std::vector<std::string>{"state.json"});
}

// The death is simulated in a forked child, so only the child exits. The parent then checks that
// the old file is intact and still loads, and that the temporary remains as a second entry.
TEST(StateFile, ACrashBetweenWriteAndRenameLeavesTheOldFileWhole) {
  TempDir tmp;
  LocalState old = FullState();
  ASSERT_TRUE(SaveState(tmp.path(), old));
  std::string before = Slurp(StatePath(tmp.path()));

  // The child gets its own copy of gRename, so setting Crash there leaves the parent's saves real.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    gRename = RenameMode::Crash;
    LocalState next;
    next.Name = "new";
    (void)SaveState(tmp.path(), next);
    ::_exit(3);  // not reached: the save dies in rename
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A status of 3 would mean SaveState returned without ever calling rename, which would make the
  // later checks prove nothing.
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the save did not reach rename";

  EXPECT_EQ(Slurp(StatePath(tmp.path())), before);
  auto loaded = LoadState(tmp.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Name, old.Name);
  // The orphaned temporary is all that is left of the interrupted save.
  EXPECT_EQ(DirEntries(tmp.path()).size(), 2u);
}

// A non-empty state-directory variable is used verbatim, even when it is relative, has a trailing
// slash or has spaces. An empty value counts as unset. Otherwise the dot-directory is joined to
// HOME without doubling HOME's trailing slash, or is used relative when HOME is empty or unset.
TEST(StateEnv, DefaultStateDir) {
  struct Case {
    std::optional<std::string> stateDir, home;
    std::string want;
  };
  const Case cases[] = {
      {"/srv/q", "/home/a", "/srv/q"},
      {"rel/dir/", "/home/a", "rel/dir/"},  // used unchanged
      {" spaced ", std::nullopt, " spaced "},
      {"", "/home/a/", "/home/a/.tarvik"},
      {std::nullopt, "/home/a", "/home/a/.tarvik"},
      {std::nullopt, "", ".tarvik"},
      {std::nullopt, std::nullopt, ".tarvik"},
  };
  for (const Case& c : cases) {
    // Both variables are set for each case. The ScopedEnv destructors restore the earlier values
    // at the end of each iteration.
    ScopedEnv a("TARVIK_STATE_DIR", c.stateDir);
    ScopedEnv b("HOME", c.home);
    EXPECT_EQ(DefaultStateDir(), c.want);
  }
  // StatePath normalizes the directory: a trailing slash is dropped and "." components are removed
  // before state.json is appended.
  EXPECT_EQ(StatePath("/x/y/"), "/x/y/state.json");
  EXPECT_EQ(StatePath("rel/./d"), "rel/d/state.json");
}

// Only plain decimal digits with at most one leading '+' are accepted, and the value must be
// positive. Blanks, hex, underscores, sign mixes, zero and negatives fall back to 51820. There is
// no upper bound, so 70000 passes.
TEST(StateEnv, EnvListenPort) {
  struct Case {
    std::optional<std::string> value;
    int want;
  };
  const Case cases[] = {
      {std::nullopt, 51820}, {"", 51820},      {"0", 51820},     {"-7", 51820},
      {"abc", 51820},        {" 4000", 51820}, {"4000 ", 51820}, {"+-4", 51820},
      {"+", 51820},          {"4000", 4000},   {"+4000", 4000},  {"70000", 70000},
      {"0x10", 51820},       {"1_000", 51820},
  };
  for (const Case& c : cases) {
    ScopedEnv e("TARVIK_LISTEN_PORT", c.value);
    EXPECT_EQ(EnvListenPort(), c.want) << (c.value ? *c.value : "<unset>");
  }
}

// When a token is present it wins and the setup key is left out; otherwise the setup key is sent.
// The identity fields and endpoints are copied, the exit and route flags are always marked as set,
// and the login and account fields stay empty.
TEST(StateSync, SyncRequestTable) {
  struct Case {
    const char* name;
    std::string token, setupKey;
    std::string wantToken, wantSetupKey;
  };
  const Case cases[] = {
      {"token wins over setup key", "tok", "sk", "tok", ""},
      {"setup key without token", "", "sk", "", "sk"},
      {"no credential at all", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalState s = FullState();
    s.Token = c.token;
    s.SetupKey = c.setupKey;
    RegisterRequest r = s.SyncRequest();
    EXPECT_EQ(r.Token, c.wantToken);
    EXPECT_EQ(r.SetupKey, c.wantSetupKey);
    EXPECT_EQ(r.Name, s.Name);
    EXPECT_EQ(r.PublicKey, s.PublicKey);
    EXPECT_EQ(r.DeviceID, s.DeviceID);
    EXPECT_EQ(r.Endpoints, s.Endpoints);
    // FullState has ProvideExit true, which makes ExitNode true here; ExitNodeSet is expected true
    // in every case.
    EXPECT_TRUE(r.ExitNodeSet);
    EXPECT_TRUE(r.ExitNode);
    EXPECT_TRUE(r.RoutesSet);
    EXPECT_EQ(r.AdvertisedRoutes, s.Advertise);
    EXPECT_TRUE(r.Username.empty());
    EXPECT_TRUE(r.Password.empty());
    EXPECT_TRUE(r.InviteCode.empty());
    EXPECT_TRUE(r.NetworkID.empty());
    EXPECT_FALSE(r.UsePersonal);
    EXPECT_FALSE(r.CreateAccount);
  }
}

// In the encoded request, the empty and false fields drop out, except name and public_key, while
// exit_node_set and routes_set are still written as true.
TEST(StateSync, ADeviceOfferingNothingStillSendsBothFlags) {
  LocalState s;
  s.Token = "t";
  EXPECT_EQ(json::Encode(s.SyncRequest()),
            R"({"token":"t","name":"","public_key":"","exit_node_set":true,"routes_set":true})");
}

}  // namespace
}  // namespace quenby
