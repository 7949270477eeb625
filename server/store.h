// The control server's tables and the typed queries over them. Callers hold
// a Transaction around every group of calls that must stand or fall together.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "control/records.h"
#include "server/db.h"

namespace quenby::server {

struct AccountRow {
  int64_t id = 0;
  std::string username;
  std::string displayName;
  std::string passwordHash;  // Argon2id string of crypto_pwhash_str
};

struct NetworkRow {
  std::string id;
  std::string name;
  std::optional<int64_t> ownerAccount;  // absent for a setup key's own network
  bool personal = false;
};

struct SetupKeyRow {
  int64_t id = 0;
  std::string networkId;
};

// A device as stored: the record the replies carry plus what only the server
// needs. Device.TokenHash is the current token's hash; the one it replaced
// stays valid until the next rotation.
struct DeviceRow {
  Device device;
  int host = 0;  // last octet of the address in 100.64.0.0/24
  std::optional<int64_t> accountId;
  std::optional<int64_t> setupKeyId;
  std::string previousTokenHash;
};

class Store {
 public:
  // Opens the database and creates the schema when it is new.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);

  Db& db() { return *db_; }

  Result<std::optional<AccountRow>> AccountByName(const std::string& username);
  Result<std::optional<AccountRow>> AccountByID(int64_t id);
  // Fails with a constraint error (Db::IsConstraint) when the name is taken.
  Result<int64_t> InsertAccount(const AccountRow& row, const Time& now);

  Result<void> InsertNetwork(const NetworkRow& row, const Time& now);
  Result<std::optional<NetworkRow>> Network(const std::string& id);
  Result<std::optional<NetworkRow>> PersonalNetwork(int64_t accountId);
  // Adds the account to the network unless it is already in it.
  Result<void> AddMember(int64_t accountId, const std::string& networkId, const std::string& role);
  Result<std::optional<std::string>> Role(int64_t accountId, const std::string& networkId);
  // The networks of an account: personal first, then by when it joined.
  Result<std::vector<NetworkInfo>> NetworksOf(int64_t accountId);

  Result<void> InsertSetupKey(const std::string& keyHash, const std::string& networkId,
                              const Time& now);
  Result<std::optional<SetupKeyRow>> SetupKeyByHash(const std::string& keyHash);

  Result<void> InsertInvite(const std::string& codeHash, const std::string& networkId,
                            int64_t createdBy, const Time& now);
  // The network of a code that exists and is not revoked.
  Result<std::optional<std::string>> InviteNetwork(const std::string& codeHash);

  Result<std::optional<DeviceRow>> DeviceByID(const std::string& id);
  Result<std::optional<DeviceRow>> DeviceByPublicKey(const std::string& publicKey);
  // Matches the current or the previous token of a device.
  Result<std::optional<DeviceRow>> DeviceByTokenHash(const std::string& tokenHash);
  // Devices of a network in address order, with their owners' names.
  Result<std::vector<DeviceRow>> DevicesIn(const std::string& networkId);
  // Hosts (last octets) in use, ascending.
  Result<std::vector<int>> UsedHosts();
  Result<void> InsertDevice(const DeviceRow& row);
  // Writes every stored column of the device except id, host and created_at.
  Result<void> UpdateDevice(const DeviceRow& row);

 private:
  explicit Store(std::unique_ptr<Db> db) : db_(std::move(db)) {}
  Result<std::optional<DeviceRow>> OneDevice(const char* where, const std::string& value);

  std::unique_ptr<Db> db_;
};

// "100.64.0.<host>".
std::string HostAddress(int host);

}  // namespace quenby::server
