// The panel's account file, account.json in the state directory: the web-site
// login, the device name, an optional invite code and the feature switches.
// Its presence with a user name and a password is what "logged in" means.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quenby {

struct fnosAccount {
  std::string Username{};
  std::string Password{};
  std::string Name{};
  std::string InviteCode{};
  bool UsePersonal = false;  // one-shot: back to the account's own network
  bool MagicDNS = false;
  std::string UseExit{};  // device id of the exit node in use; empty for none
  bool ProvideExit = false;
  std::vector<std::string> Advertise{};
  bool AutoReceive = false;

  static const json::Table<fnosAccount>& JsonTable();
};

std::string accountPath(const std::string& dir);

// Reads and decodes the file; trims Username and Name. A missing file is an
// error like any other, and then the record is empty.
Result<fnosAccount> loadFnosAccount(const std::string& dir);

// Trims Username, Name and InviteCode in the caller's record, refuses a
// record without user name or password ("需要用户名和密码"), fills an empty
// name with "飞牛NAS" and replaces the file atomically (mode 0600; the
// directory is made 0700 when missing).
Result<void> saveFnosAccount(const std::string& dir, fnosAccount& account);

// The exact bytes saveFnosAccount writes: two-space indent, "<", ">" and "&"
// escaped, no final newline.
std::string encodeFnosAccount(const fnosAccount& account);

// The only way the panel and the sync change the account file: every
// load-modify-save cycle and the removal run under one mutex, so a login, a
// feature switch and the sync's clearing of UsePersonal never undo each
// other.
class AccountStore {
 public:
  explicit AccountStore(std::string dir) : dir_(std::move(dir)) {}

  // What an update callback gets: the stored record as it loads now.
  class Locked {
   public:
    const Result<fnosAccount>& stored() const { return stored_; }
    Result<void> Save(fnosAccount& account) { return saveFnosAccount(dir_, account); }

   private:
    friend class AccountStore;
    Locked(const std::string& dir, Result<fnosAccount> stored)
        : dir_(dir), stored_(std::move(stored)) {}
    const std::string& dir_;
    Result<fnosAccount> stored_;
  };

  Result<fnosAccount> Load() const;

  // Runs fn with the store locked and the stored record loaded; fn saves
  // through Locked::Save when it means to.
  template <class F>
  auto Update(F&& fn) -> decltype(fn(std::declval<Locked&>())) {
    std::lock_guard lock(mu_);
    Locked locked(dir_, loadFnosAccount(dir_));
    return fn(locked);
  }

  // Deletes the file; a missing file is not an error.
  Result<void> Remove();

  const std::string& dir() const { return dir_; }

 private:
  const std::string dir_;
  mutable std::mutex mu_;
};

}  // namespace quenby
