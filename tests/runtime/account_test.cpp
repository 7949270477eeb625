/*
 * Tests how an account record is saved to and loaded from `accountPath(dir)`. `saveFnosAccount`
 * trims and checks the record, then writes pretty-printed JSON in a fixed key order. The file gets
 * mode 0600 and a directory it creates gets 0700. `loadFnosAccount` parses that JSON with
 * case-insensitive keys. `AccountStore::Update` hands its callback a `Locked` view whose
 * `stored()` is the current record and whose `Save` writes a new one. Concurrent updates must run
 * one at a time, so that each read-modify-save sees the previous one's result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/fs.h"
#include "fakes.h"
#include "support/files.h"
#include "runtime/account.h"

namespace quenby {
namespace {

using testing::Slurp;
using testing::TempDir;

TEST(AccountFile, GoldenBytes) {
  TempDir tmp;
  std::string dir = tmp.path() + "/state";  // created by the save
  fnosAccount a;
  a.Username = "alice";
  a.Password = "p<&>\"x";
  a.Name = "NAS";
  a.InviteCode = "INV";
  a.UsePersonal = true;
  a.MagicDNS = true;
  a.UseExit = "dev-9";
  a.ProvideExit = true;
  a.Advertise = {"192.168.1.0/24", "10.0.0.0/8"};
  a.AutoReceive = true;
  ASSERT_TRUE(saveFnosAccount(dir, a));
  EXPECT_EQ(Slurp(accountPath(dir)),
            "{\n"
            "  \"username\": \"alice\",\n"
            "  \"password\": \"p\\u003c\\u0026\\u003e\\\"x\",\n"
            "  \"name\": \"NAS\",\n"
            "  \"invite_code\": \"INV\",\n"
            "  \"use_personal\": true,\n"
            "  \"magic_dns\": true,\n"
            "  \"use_exit\": \"dev-9\",\n"
            "  \"provide_exit\": true,\n"
            "  \"advertise\": [\n"
            "    \"192.168.1.0/24\",\n"
            "    \"10.0.0.0/8\"\n"
            "  ],\n"
            "  \"auto_receive\": true\n"
            "}");
  struct stat st;
  ASSERT_EQ(::stat(accountPath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Switches off, no invite code: exactly the three keys.
  fnosAccount plain{.Username = "bob", .Password = "pw", .Name = "box"};
  // Saving again overwrites the same file. False switches, empty strings and an empty advertise
  // list are left out, so only three keys remain.
  ASSERT_TRUE(saveFnosAccount(dir, plain));
  EXPECT_EQ(Slurp(accountPath(dir)),
            "{\n  \"username\": \"bob\",\n  \"password\": \"pw\",\n  \"name\": \"box\"\n}");
}

// The cases show username, name and invite code trimmed, including U+3000. Password and UseExit
// are kept as given. A name that trims to empty is replaced by the default shown.
TEST(AccountFile, SaveTrimsAndDefaults) {
  struct Case {
    fnosAccount in;
    std::string wantUser, wantPassword, wantName, wantInvite, wantExit;
  } cases[] = {
      {{.Username = "  alice\t", .Password = " pw ", .Name = " 书房 ", .InviteCode = " C1 ",
        .UseExit = " dev "},
       "alice", " pw ", "书房", "C1", " dev "},
      {{.Username = "a", .Password = "p", .Name = ""}, "a", "p", "飞牛NAS", "", ""},
      {{.Username = "a", .Password = "p", .Name = " \u3000 "}, "a", "p", "飞牛NAS", "", ""},
      // A password of spaces counts as present.
      {{.Username = "a", .Password = "   ", .Name = "n"}, "a", "   ", "n", "", ""},
  };
  for (auto& c : cases) {
    TempDir tmp;
    ASSERT_TRUE(saveFnosAccount(tmp.path(), c.in));
    auto loaded = loadFnosAccount(tmp.path());
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->Username, c.wantUser);
    EXPECT_EQ(loaded->Password, c.wantPassword);
    EXPECT_EQ(loaded->Name, c.wantName);
    EXPECT_EQ(loaded->InviteCode, c.wantInvite);
    EXPECT_EQ(loaded->UseExit, c.wantExit);
    // The case is non-const: save trims the caller's record in place.
    EXPECT_EQ(c.in.Name, c.wantName) << "the caller's record is trimmed too";
  }
}

// Blank username or empty password is refused with a fixed message. The file already written stays
// byte-identical.
TEST(AccountFile, SaveRefusesMissingLogin) {
  TempDir tmp;
  fnosAccount good{.Username = "alice", .Password = "pw", .Name = "n"};
  ASSERT_TRUE(saveFnosAccount(tmp.path(), good));
  const std::string before = Slurp(accountPath(tmp.path()));
  fnosAccount bad[] = {
      {.Username = "   ", .Password = "pw"},
      {.Username = "bob", .Password = ""},
      {},
  };
  for (auto& a : bad) {
    auto r = saveFnosAccount(tmp.path(), a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "需要用户名和密码");
    EXPECT_EQ(Slurp(accountPath(tmp.path())), before);
  }
  TempDir empty;
  fnosAccount none{.Username = "x"};
  // The refusal comes before any directory is made.
  ASSERT_FALSE(saveFnosAccount(empty.path() + "/sub", none));
  EXPECT_FALSE(std::filesystem::exists(empty.path() + "/sub")) << "nothing is created";
}

// A missing file is an error. JSON `null` loads as an empty record. A wrong value type, truncated
// JSON and empty text all fail.
TEST(AccountFile, LoadRules) {
  TempDir tmp;
  auto missing = loadFnosAccount(tmp.path());
  EXPECT_FALSE(missing);

  struct Case {
    std::string text;
    bool ok;
    std::string user, name, invite;
    bool magic = false;
  } cases[] = {
      // Only user name and device name are trimmed on load.
      {R"({"username":"  alice ","password":"p","name":" n ","invite_code":" C "})", true,
       "alice", "n", " C "},
      // Keys match regardless of letter case; unknown keys are ignored.
      {R"({"USERNAME":"a","Password":"p","Magic_DNS":true,"extra":[1,2]})", true, "a", "", "",
       true},
      {R"(null)", true, "", "", ""},
      {R"({"username": 5})", false, "", "", ""},
      {R"({"username": "a",)", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    // Written directly, so save's trimming and checks do not touch the text that load reads.
    ASSERT_TRUE(WriteFileAtomic(accountPath(tmp.path()), c.text, 0600));
    auto loaded = loadFnosAccount(tmp.path());
    ASSERT_EQ(loaded.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(loaded->Username, c.user) << c.text;
    EXPECT_EQ(loaded->Name, c.name) << c.text;
    EXPECT_EQ(loaded->InviteCode, c.invite) << c.text;
    EXPECT_EQ(loaded->MagicDNS, c.magic) << c.text;
  }
}

// Three kinds of writers race on the file through the store: logins that keep
// the switches, feature posts and the sync clearing UsePersonal. Every change
// must survive.
TEST(AccountStore, ConcurrentUpdatesLoseNothing) {
  // 40 subnet writers, 40 login writers and one sync writer run in any order. Each reads
  // `stored()` and saves inside one `Update`. A login copies Advertise, MagicDNS and UsePersonal
  // from the stored record; seeing a stale record would drop subnets or switches.
  TempDir tmp;
  AccountStore store(tmp.path());
  fnosAccount first{.Username = "alice", .Password = "pw", .Name = "n", .UsePersonal = true};
  ASSERT_TRUE(saveFnosAccount(tmp.path(), first));

  constexpr int kSubnets = 40;
  std::vector<std::jthread> writers;
  for (int i = 0; i < kSubnets; ++i) {
    writers.emplace_back([&store, i] {
      (void)store.Update([i](AccountStore::Locked& f) -> Result<void> {
        // Saved before any thread starts, so the record is present; the guard only keeps the
        // callback from dereferencing null.
        if (!f.stored()) return Fail("gone");
        fnosAccount a = *f.stored();
        a.Advertise.push_back("10." + std::to_string(i) + ".0.0/16");
        return f.Save(a);
      });
    });
    writers.emplace_back([&store] {
      (void)store.Update([](AccountStore::Locked& f) -> Result<void> {
        fnosAccount login{.Username = "alice", .Password = "pw2", .Name = "n"};
        if (f.stored()) {
          login.Advertise = f.stored()->Advertise;
          login.MagicDNS = f.stored()->MagicDNS;
          login.UsePersonal = f.stored()->UsePersonal;
        }
        return f.Save(login);
      });
    });
  }
  writers.emplace_back([&store] {
    (void)store.Update([](AccountStore::Locked& f) -> Result<void> {
      // Dereferenced without a check because the record was saved before the threads started.
      fnosAccount a = *f.stored();
      a.UsePersonal = false;
      a.MagicDNS = true;
      return f.Save(a);
    });
  });
  // Destroying the jthreads joins them, so every update has finished before the checks.
  writers.clear();

  auto final = store.Load();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->Advertise.size(), static_cast<size_t>(kSubnets));
  EXPECT_TRUE(final->MagicDNS);
  EXPECT_FALSE(final->UsePersonal);
  EXPECT_EQ(final->Password, "pw2");
}

TEST(AccountStore, RemoveIsIdempotent) {
  TempDir tmp;
  AccountStore store(tmp.path());
  fnosAccount a{.Username = "a", .Password = "p"};
  ASSERT_TRUE(saveFnosAccount(tmp.path(), a));
  // The second `Remove`, with the file already gone, must also succeed.
  EXPECT_TRUE(store.Remove());
  EXPECT_FALSE(store.Load());
  EXPECT_TRUE(store.Remove());
}

}  // namespace
}  // namespace quenby
