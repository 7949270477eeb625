/*
 * Reads, writes and removes account.json in a state directory. The JSON table defines the file's
 * field names. Load and save trim the text fields, and save fills defaults before an atomic write.
 * AccountStore runs its load and its removal under the same mutex that Update holds around a
 * load-modify-save.
 */
#include "runtime/account.h"

#include <cerrno>

#include "base/fs.h"
#include "base/strings.h"

namespace quenby {

using json::Field;
using json::kOmitEmpty;

const json::Table<fnosAccount>& fnosAccount::JsonTable() {
  using A = fnosAccount;
  // Built once, on first call. Fields marked kOmitEmpty are left out of the file while empty or
  // false; the login fields and the name are always written.
  static const json::Table<A> t("fnosAccount", {
      Field("username", &A::Username),
      Field("password", &A::Password),
      Field("name", &A::Name),
      Field("invite_code", &A::InviteCode, kOmitEmpty),
      Field("use_personal", &A::UsePersonal, kOmitEmpty),
      Field("magic_dns", &A::MagicDNS, kOmitEmpty),
      Field("use_exit", &A::UseExit, kOmitEmpty),
      Field("provide_exit", &A::ProvideExit, kOmitEmpty),
      Field("advertise", &A::Advertise, kOmitEmpty),
      Field("auto_receive", &A::AutoReceive, kOmitEmpty),
  });
  return t;
}

std::string accountPath(const std::string& dir) { return PathJoin(dir, "account.json"); }

Result<fnosAccount> loadFnosAccount(const std::string& dir) {
  auto text = ReadFile(accountPath(dir));
  if (!text) return Fail(text.error());
  auto account = json::Decode<fnosAccount>(*text);
  if (!account) return Fail(account.error());
  // Only these two are trimmed on load; InviteCode stays as stored until the next save.
  account->Username = std::string(TrimSpace(account->Username));
  account->Name = std::string(TrimSpace(account->Name));
  return account;
}

std::string encodeFnosAccount(const fnosAccount& account) {
  return json::Encode(account, {.indent = true, .escapeHTML = true});
}

Result<void> saveFnosAccount(const std::string& dir, fnosAccount& account) {
  account.Username = std::string(TrimSpace(account.Username));
  account.Name = std::string(TrimSpace(account.Name));
  account.InviteCode = std::string(TrimSpace(account.InviteCode));
  if (account.Username.empty() || account.Password.empty()) return Fail("需要用户名和密码");
  if (account.Name.empty()) account.Name = "飞牛NAS";
  // The directory must exist before the atomic write can place its file beside the target.
  if (auto r = MakeDirs(dir, 0700); !r) return r;
  // Atomic replacement: the sync may read the file while a handler writes it.
  return WriteFileAtomic(accountPath(dir), encodeFnosAccount(account), 0600);
}

// Locking keeps a read from landing between another caller's load and save inside Update.
Result<fnosAccount> AccountStore::Load() const {
  std::lock_guard lock(mu_);
  return loadFnosAccount(dir_);
}

Result<void> AccountStore::Remove() {
  std::lock_guard lock(mu_);
  auto r = RemoveFile(accountPath(dir_));
  // Treating ENOENT as success lets a logout run twice without failing.
  if (!r && r.error().HasErrno(ENOENT)) return Ok();
  return r;
}

}  // namespace quenby
