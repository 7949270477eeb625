/*
 * Keeps the control server's state in an SQLite database: Open creates the schema on first use,
 * and the Store methods read and write accounts, networks, memberships, setup keys, invites and
 * devices. Reads go through Query, QueryOne and QueryAll, which bind positional parameters and
 * turn each row into a value with a reader function. Device rows are read joined with their
 * account. Times are stored as RFC 3339 text and string lists as JSON text.
 */
#include "server/store.h"

#include <type_traits>

namespace quenby::server {
namespace {

constexpr int kSchemaVersion = 1;

// The partial unique index allows at most one personal network per owner. A device host is unique
// across all networks, not per network, and the final CHECK requires exactly one of account_id and
// setup_key_id.
constexpr const char* kSchema = R"sql(
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE networks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  owner_account INTEGER REFERENCES accounts(id),
  personal INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX networks_personal ON networks(owner_account) WHERE personal = 1;
CREATE TABLE memberships (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  network_id TEXT NOT NULL REFERENCES networks(id),
  role TEXT NOT NULL,
  PRIMARY KEY (account_id, network_id)
);
CREATE TABLE setup_keys (
  id INTEGER PRIMARY KEY,
  key_hash TEXT NOT NULL UNIQUE,
  network_id TEXT NOT NULL REFERENCES networks(id),
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE invites (
  code_hash TEXT PRIMARY KEY,
  network_id TEXT NOT NULL REFERENCES networks(id),
  created_by INTEGER NOT NULL REFERENCES accounts(id),
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  host INTEGER NOT NULL UNIQUE CHECK (host BETWEEN 1 AND 254),
  name TEXT NOT NULL,
  public_key TEXT NOT NULL UNIQUE,
  endpoints TEXT NOT NULL,
  routes TEXT NOT NULL,
  exit_node INTEGER NOT NULL,
  account_id INTEGER REFERENCES accounts(id),
  setup_key_id INTEGER REFERENCES setup_keys(id),
  network_id TEXT NOT NULL REFERENCES networks(id),
  token_hash TEXT UNIQUE,
  previous_token_hash TEXT UNIQUE,
  created_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  CHECK ((account_id IS NULL) <> (setup_key_id IS NULL))
);
CREATE INDEX devices_network ON devices(network_id, host);
PRAGMA user_version = 1;
)sql";

// Column order is tied to the indices in ReadDevice, 0 to 15. The LEFT JOIN keeps devices added
// with a setup key; for them columns 14 and 15 are NULL.
#define DEVICE_SELECT                                                                        \
  "SELECT d.id, d.host, d.name, d.public_key, d.endpoints, d.routes, d.exit_node, "          \
  "d.account_id, d.setup_key_id, d.network_id, d.token_hash, d.previous_token_hash, "        \
  "d.created_at, d.last_seen_at, a.username, a.display_name "                                \
  "FROM devices d LEFT JOIN accounts a ON a.id = d.account_id "

// Keeps NULL apart from a stored 0.
std::optional<int64_t> OptInt(const Stmt& s, int col) {
  if (s.IsNull(col)) return std::nullopt;
  return s.Int(col);
}

Result<std::vector<std::string>> DecodeList(const std::string& text) {
  return json::Decode<std::vector<std::string>>(text);
}

// One unparsable JSON list or timestamp fails the whole row. VirtualIP is derived from host and
// never stored.
Result<DeviceRow> ReadDevice(const Stmt& s) {
  DeviceRow r;
  Device& d = r.device;
  d.ID = s.Text(0);
  r.host = static_cast<int>(s.Int(1));
  d.VirtualIP = HostAddress(r.host);
  d.Name = s.Text(2);
  d.PublicKey = s.Text(3);
  auto endpoints = DecodeList(s.Text(4));
  auto routes = DecodeList(s.Text(5));
  auto created = ParseRFC3339(s.Text(12));
  auto seen = ParseRFC3339(s.Text(13));
  if (!endpoints || !routes || !created || !seen) {
    return Fail(Format("device %s: damaged row", d.ID));
  }
  d.Endpoints = std::move(*endpoints);
  d.Routes = std::move(*routes);
  d.ExitNode = s.Int(6) != 0;
  r.accountId = OptInt(s, 7);
  r.setupKeyId = OptInt(s, 8);
  d.NetworkID = s.Text(9);
  d.TokenHash = s.Text(10);
  r.previousTokenHash = s.Text(11);
  d.CreatedAt = *created;
  d.LastSeenAt = *seen;
  d.Owner = s.Text(14);
  d.DisplayName = s.Text(15);
  return r;
}

// Stores an empty string as NULL. token_hash and previous_token_hash are UNIQUE, and SQLite lets
// many rows hold NULL but only one hold an empty string.
Stmt& BindOptText(Stmt& s, int index, const std::string& text) {
  return text.empty() ? s.BindNull(index) : s.Bind(index, text);
}

// Column order must match the SELECT in AccountByName and AccountByID.
AccountRow ReadAccount(const Stmt& s) { return {s.Int(0), s.Text(1), s.Text(2), s.Text(3)}; }

// Column order must match the SELECT in Network and PersonalNetwork.
NetworkRow ReadNetwork(const Stmt& s) {
  return {s.Text(0), s.Text(1), OptInt(s, 2), s.Int(3) != 0};
}

// A row reader returns the row, or a Result of it where a row can be damaged.
template <typename T>
struct Unwrapped {
  using type = T;
};
// Strips Result from a reader's return type, so QueryOne yields Result<optional<T>> rather than a
// nested Result.
template <typename T>
struct Unwrapped<Result<T>> {
  using type = T;
};
// The row type of a reader: for ReadDevice it is DeviceRow, and for a lambda returning int it is
// int.
template <typename Read>
using RowOf = typename Unwrapped<std::invoke_result_t<Read, const Stmt&>>::type;

// Prepares sql and binds params to ?1, ?2, ... in order.
template <typename... Params>
Result<Stmt> Query(Db& db, const char* sql, const Params&... params) {
  auto s = db.Prepare(sql);
  if (!s) return Fail(s.error());
  int index = 1;
  (s->Bind(index++, params), ...);
  return s;
}

// The first row of the query, or nullopt when there is none.
template <typename Read, typename... Params>
Result<std::optional<RowOf<Read>>> QueryOne(Db& db, const char* sql, Read read,
                                            const Params&... params) {
  auto s = Query(db, sql, params...);
  if (!s) return Fail(s.error());
  auto row = s->Step();
  if (!row) return Fail(row.error());
  // Having no matching row is not an error; it gives an empty optional.
  if (!*row) return std::optional<RowOf<Read>>();
  // Works for both kinds of reader: a plain value converts into a Result, and a Result passes
  // through.
  Result<RowOf<Read>> value = read(*s);
  if (!value) return Fail(value.error());
  return std::optional<RowOf<Read>>(std::move(*value));
}

// Every row of the query, in the order it yields them.
template <typename Read, typename... Params>
Result<std::vector<RowOf<Read>>> QueryAll(Db& db, const char* sql, Read read,
                                          const Params&... params) {
  // Stops at the first step error or damaged row, and drops the rows already collected.
  auto s = Query(db, sql, params...);
  if (!s) return Fail(s.error());
  std::vector<RowOf<Read>> out;
  for (;;) {
    auto row = s->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    Result<RowOf<Read>> value = read(*s);
    if (!value) return Fail(value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace

// Example: host 5 gives 100.64.0.5. The schema keeps hosts between 1 and 254, so the last octet
// stays valid.
std::string HostAddress(int host) { return Format("100.64.0.%d", host); }

// The transaction covers the version check and schema creation. A fresh file reads version 0 and
// gets the schema plus version 1, version 1 is left as it is, and a higher version is refused.
// Returning early skips Commit.
Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  auto db = Db::Open(path);
  if (!db) return Fail(db.error());
  std::unique_ptr<Store> store(new Store(std::move(*db)));
  auto tx = Transaction::Begin(store->db());
  if (!tx) return Fail(tx.error());
  auto version = store->db().Prepare("PRAGMA user_version");
  if (!version) return Fail(version.error());
  auto row = version->Step();
  if (!row) return Fail(row.error());
  int64_t have = *row ? version->Int(0) : 0;
  if (have > kSchemaVersion) {
    return Fail(Format("%s: schema version %d is newer than this program knows", path, have));
  }
  if (have == 0) {
    // kSchema also sets user_version, so the next Open skips creation.
    if (auto r = store->db().Exec(kSchema); !r) return Fail(Error::Wrap("create schema: %w", r.error()));
  }
  if (auto r = tx->Commit(); !r) return Fail(r.error());
  return store;
}

Result<std::optional<AccountRow>> Store::AccountByName(const std::string& username) {
  return QueryOne(*db_,
                  "SELECT id, username, display_name, password_hash FROM accounts "
                  "WHERE username = ?1",
                  ReadAccount, username);
}

Result<std::optional<AccountRow>> Store::AccountByID(int64_t id) {
  return QueryOne(*db_,
                  "SELECT id, username, display_name, password_hash FROM accounts WHERE id = ?1",
                  ReadAccount, id);
}

// A duplicate username fails on the UNIQUE constraint. RETURNING hands back the new id on the
// first step; it is read before Run carries the statement on.
Result<int64_t> Store::InsertAccount(const AccountRow& row, const Time& now) {
  auto s = db_->Prepare(
      "INSERT INTO accounts (username, display_name, password_hash, created_at) "
      "VALUES (?1, ?2, ?3, ?4) RETURNING id");
  if (!s) return Fail(s.error());
  s->Bind(1, row.username).Bind(2, row.displayName).Bind(3, row.passwordHash);
  s->Bind(4, FormatRFC3339(now));
  auto step = s->Step();
  if (!step) return Fail(step.error());
  if (!*step) return Fail("insert account: no id");
  int64_t id = s->Int(0);
  if (auto r = s->Run(); !r) return Fail(r.error());
  return id;
}

Result<void> Store::InsertNetwork(const NetworkRow& row, const Time& now) {
  auto s = db_->Prepare(
      "INSERT INTO networks (id, name, owner_account, personal, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!s) return Fail(s.error());
  s->Bind(1, row.id).Bind(2, row.name).Bind(3, row.ownerAccount);
  s->Bind(4, int64_t{row.personal ? 1 : 0}).Bind(5, FormatRFC3339(now));
  return s->Run();
}

Result<std::optional<NetworkRow>> Store::Network(const std::string& id) {
  return QueryOne(*db_, "SELECT id, name, owner_account, personal FROM networks WHERE id = ?1",
                  ReadNetwork, id);
}

// The partial unique index in the schema allows at most one such row.
Result<std::optional<NetworkRow>> Store::PersonalNetwork(int64_t accountId) {
  return QueryOne(*db_,
                  "SELECT id, name, owner_account, personal FROM networks "
                  "WHERE owner_account = ?1 AND personal = 1",
                  ReadNetwork, accountId);
}

// On a duplicate pair the existing role stays: re-adding an owner as a member leaves the role as
// owner.
Result<void> Store::AddMember(int64_t accountId, const std::string& networkId,
                              const std::string& role) {
  auto s = db_->Prepare(
      "INSERT INTO memberships (account_id, network_id, role) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (account_id, network_id) DO NOTHING");
  if (!s) return Fail(s.error());
  s->Bind(1, accountId).Bind(2, networkId).Bind(3, role);
  return s->Run();
}

Result<std::optional<std::string>> Store::Role(int64_t accountId, const std::string& networkId) {
  return QueryOne(*db_, "SELECT role FROM memberships WHERE account_id = ?1 AND network_id = ?2",
                  [](const Stmt& s) { return s.Text(0); }, accountId, networkId);
}

// Column 4 is 1 only for the account's own personal network, so ORDER BY 4 DESC lists that network
// first and the rest in the order the memberships were added. The last NetworkInfo field is always
// false here.
Result<std::vector<NetworkInfo>> Store::NetworksOf(int64_t accountId) {
  return QueryAll(
      *db_,
      "SELECT n.id, n.name, m.role, n.personal AND n.owner_account = m.account_id "
      "FROM memberships m JOIN networks n ON n.id = m.network_id "
      "WHERE m.account_id = ?1 ORDER BY 4 DESC, m.rowid",
      [](const Stmt& s) {
        return NetworkInfo{s.Text(0), s.Text(1), s.Text(2), s.Int(3) != 0, false};
      },
      accountId);
}

Result<void> Store::InsertSetupKey(const std::string& keyHash, const std::string& networkId,
                                   const Time& now) {
  auto s = db_->Prepare(
      "INSERT INTO setup_keys (key_hash, network_id, created_at) VALUES (?1, ?2, ?3)");
  if (!s) return Fail(s.error());
  s->Bind(1, keyHash).Bind(2, networkId).Bind(3, FormatRFC3339(now));
  return s->Run();
}

// A revoked key reads as absent, just like an unknown one.
Result<std::optional<SetupKeyRow>> Store::SetupKeyByHash(const std::string& keyHash) {
  return QueryOne(*db_, "SELECT id, network_id FROM setup_keys WHERE key_hash = ?1 AND revoked = 0",
                  [](const Stmt& s) { return SetupKeyRow{s.Int(0), s.Text(1)}; }, keyHash);
}

Result<void> Store::InsertInvite(const std::string& codeHash, const std::string& networkId,
                                 int64_t createdBy, const Time& now) {
  auto s = db_->Prepare(
      "INSERT INTO invites (code_hash, network_id, created_by, created_at) "
      "VALUES (?1, ?2, ?3, ?4)");
  if (!s) return Fail(s.error());
  s->Bind(1, codeHash).Bind(2, networkId).Bind(3, createdBy).Bind(4, FormatRFC3339(now));
  return s->Run();
}

// A revoked invite reads as absent, just like an unknown code.
Result<std::optional<std::string>> Store::InviteNetwork(const std::string& codeHash) {
  return QueryOne(*db_, "SELECT network_id FROM invites WHERE code_hash = ?1 AND revoked = 0",
                  [](const Stmt& s) { return s.Text(0); }, codeHash);
}

Result<std::optional<DeviceRow>> Store::DeviceByID(const std::string& id) {
  return QueryOne(*db_, DEVICE_SELECT "WHERE d.id = ?1", ReadDevice, id);
}

Result<std::optional<DeviceRow>> Store::DeviceByPublicKey(const std::string& publicKey) {
  return QueryOne(*db_, DEVICE_SELECT "WHERE d.public_key = ?1", ReadDevice, publicKey);
}

// Matches a device by either its current or its previous token hash.
Result<std::optional<DeviceRow>> Store::DeviceByTokenHash(const std::string& tokenHash) {
  return QueryOne(*db_, DEVICE_SELECT "WHERE d.token_hash = ?1 OR d.previous_token_hash = ?1",
                  ReadDevice, tokenHash);
}

Result<std::vector<DeviceRow>> Store::DevicesIn(const std::string& networkId) {
  return QueryAll(*db_, DEVICE_SELECT "WHERE d.network_id = ?1 ORDER BY d.host", ReadDevice,
                  networkId);
}

// Hosts in use across every network, ascending, which matches the global UNIQUE constraint on
// host.
Result<std::vector<int>> Store::UsedHosts() {
  return QueryAll(*db_, "SELECT host FROM devices ORDER BY host",
                  [](const Stmt& s) { return static_cast<int>(s.Int(0)); });
}

// Fails on the schema CHECK unless exactly one of accountId and setupKeyId is set; an empty token
// hash is stored as NULL.
Result<void> Store::InsertDevice(const DeviceRow& row) {
  const Device& d = row.device;
  auto s = db_->Prepare(
      "INSERT INTO devices (id, host, name, public_key, endpoints, routes, exit_node, "
      "account_id, setup_key_id, network_id, token_hash, previous_token_hash, created_at, "
      "last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  if (!s) return Fail(s.error());
  s->Bind(1, d.ID).Bind(2, int64_t{row.host}).Bind(3, d.Name).Bind(4, d.PublicKey);
  s->Bind(5, json::Encode(d.Endpoints)).Bind(6, json::Encode(d.Routes));
  s->Bind(7, int64_t{d.ExitNode ? 1 : 0}).Bind(8, row.accountId).Bind(9, row.setupKeyId);
  s->Bind(10, d.NetworkID);
  BindOptText(*s, 11, d.TokenHash);
  BindOptText(*s, 12, row.previousTokenHash);
  s->Bind(13, FormatRFC3339(d.CreatedAt)).Bind(14, FormatRFC3339(d.LastSeenAt));
  return s->Run();
}

// host and created_at are never rewritten; they keep the values from InsertDevice.
Result<void> Store::UpdateDevice(const DeviceRow& row) {
  const Device& d = row.device;
  auto s = db_->Prepare(
      "UPDATE devices SET name = ?2, public_key = ?3, endpoints = ?4, routes = ?5, "
      "exit_node = ?6, account_id = ?7, setup_key_id = ?8, network_id = ?9, token_hash = ?10, "
      "previous_token_hash = ?11, last_seen_at = ?12 WHERE id = ?1");
  if (!s) return Fail(s.error());
  s->Bind(1, d.ID).Bind(2, d.Name).Bind(3, d.PublicKey);
  s->Bind(4, json::Encode(d.Endpoints)).Bind(5, json::Encode(d.Routes));
  s->Bind(6, int64_t{d.ExitNode ? 1 : 0}).Bind(7, row.accountId).Bind(8, row.setupKeyId);
  s->Bind(9, d.NetworkID);
  BindOptText(*s, 10, d.TokenHash);
  BindOptText(*s, 11, row.previousTokenHash);
  s->Bind(12, FormatRFC3339(d.LastSeenAt));
  return s->Run();
}

}  // namespace quenby::server
