// What the control server does, apart from HTTP: accounts, setup keys,
// invites and device registration over the store. Thread-safe; storage work
// runs under one mutex, password hashing outside it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "control/records.h"
#include "server/secrets.h"
#include "server/store.h"

namespace quenby::server {

// A request turned down: the HTTP status and the reply's {"error": text}.
struct Refusal {
  int status;
  std::string text;
};
template <class T>
using Outcome = std::expected<T, Refusal>;

struct ControlOptions {
  const Clock* clock = &SystemClock::Instance();
  RandomSource random = SystemRandom();
  int maxParallelHashes = 2;
  // Gets failures that the reply only calls "internal error".
  std::function<void(std::string_view)> log;
};

class Control {
 public:
  static Result<std::unique_ptr<Control>> Open(const std::string& dbPath,
                                               ControlOptions options = {});

  // "/api/v1/devices/register" and, with accountPath, "/api/v1/accounts/register"
  // (where create_account also creates a free account name).
  Outcome<RegisterResponse> Register(const RegisterRequest& req, bool accountPath);
  // "/api/v1/networks/invite": a new code for the personal network of the
  // token's account.
  Outcome<InviteResponse> Invite(const InviteRequest& req);
  // The registration page: 409 when the name is taken, 400 for a bad name or
  // an empty password.
  Outcome<Account> CreateAccount(std::string_view username, std::string_view password);
  // A new setup key. Its devices join the personal network of account, or
  // with an empty account a network of the key's own.
  Result<std::string> CreateSetupKey(std::string_view account);

 private:
  Control(std::unique_ptr<Store> store, ControlOptions options);

  Outcome<int64_t> SignIn(const std::string& username, const std::string& password, bool create);
  Outcome<int64_t> InsertAccount(const std::string& username, const std::string& passwordHash);
  Outcome<RegisterResponse> RegisterLocked(const RegisterRequest& req,
                                           std::optional<int64_t> signedIn);
  Outcome<std::string> ChooseNetworkLocked(const RegisterRequest& req, const AccountRow& account,
                                           const std::optional<DeviceRow>& existing);
  Refusal Internal(std::string_view what, const Error& e);
  Time Now() const;

  std::unique_ptr<Store> store_;
  ControlOptions options_;
  PasswordHasher hasher_;
  std::mutex mu_;  // guards store_
};

}  // namespace quenby::server
