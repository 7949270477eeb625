/*
 * Implements the control server's account, sign-in, device registration, invite and setup-key
 * logic on top of Store. Store work runs under mu_, and every write runs inside a BEGIN IMMEDIATE
 * Transaction that rolls back unless it is committed. Password hashing and verification run with
 * the lock released. Register first signs in, which may create the account, then takes the lock
 * and calls RegisterLocked. RegisterLocked finds the caller, the device and, through
 * ChooseNetworkLocked, the network, then saves the device and builds the reply. Store failures go
 * through Internal and become a logged 500, while request problems become 4xx Refusals.
 */
#include "server/control.h"

#include <algorithm>
#include <cctype>

#include "server/validate.h"

namespace quenby::server {
namespace {

// SignIn uses the same 401 text for an unknown name and a wrong password, so the reply does not
// show which of the two failed.
constexpr std::string_view kInvalidCredentials = "invalid credentials";
constexpr std::string_view kInvalidToken = "invalid token";
constexpr std::string_view kAlreadyRegistered = "already registered";

// Wrapped in std::unexpected, so a function returning Outcome<T> of any T can return it directly.
std::unexpected<Refusal> Refuse(int status, std::string_view text) {
  return std::unexpected(Refusal{status, std::string(text)});
}

// The personal network's name is the username with a fixed suffix after it, for example "alice"
// becomes "alice 的网络".
std::string PersonalNetworkName(std::string_view username) {
  return Format("%s 的网络", username);
}

// Copies only the listed fields into a default Peer, so the peer list leaves out the device's
// TokenHash and NetworkID.
Peer PeerOf(const Device& d) {
  Peer p;
  p.ID = d.ID;
  p.Name = d.Name;
  p.PublicKey = d.PublicKey;
  p.VirtualIP = d.VirtualIP;
  p.Endpoints = d.Endpoints;
  p.RelayHint = d.RelayHint;
  p.LastSeenAt = d.LastSeenAt;
  // Owner holds the account's username, and it is empty for devices that registered with a setup
  // key.
  p.Account = d.Owner;
  p.DisplayName = d.DisplayName;
  p.ExitNode = d.ExitNode;
  p.Routes = d.Routes;
  return p;
}

}  // namespace

// The constructor is private, so this is the only way to build a Control; sodium is set up before
// the hasher or any secret use.
Result<std::unique_ptr<Control>> Control::Open(const std::string& dbPath, ControlOptions options) {
  if (auto r = InitSodium(); !r) return Fail(r.error());
  auto store = Store::Open(dbPath);
  if (!store) return Fail(store.error());
  return std::unique_ptr<Control>(new Control(std::move(*store), std::move(options)));
}

// hasher_ reads options_.maxParallelHashes. This works only because options_ is declared before
// hasher_ and is therefore initialized first.
Control::Control(std::unique_ptr<Store> store, ControlOptions options)
    : store_(std::move(store)),
      options_(std::move(options)),
      hasher_(options_.maxParallelHashes) {}

// Reads the injected clock, so tests can fix the time that is stored on rows.
Time Control::Now() const { return Time::FromSystem(options_.clock->Now()); }

// The detail reaches only the log callback, and the client sees a fixed 500 "internal error".
Refusal Control::Internal(std::string_view what, const Error& e) {
  if (options_.log) options_.log(Format("%s: %s", what, e.text()));
  return Refusal{500, "internal error"};
}

// The account, its personal network and the owner membership are written in one transaction. If
// any step fails, the Transaction destructor rolls back, so an account never exists without its
// network. Only a unique conflict on the account insert maps to 409, and SignIn relies on that to
// retry.
Outcome<int64_t> Control::InsertAccount(const std::string& username,
                                        const std::string& passwordHash) {
  std::lock_guard lock(mu_);
  auto tx = Transaction::Begin(store_->db());
  if (!tx) return std::unexpected(Internal("create account", tx.error()));
  Time now = Now();
  auto id = store_->InsertAccount({0, username, username, passwordHash}, now);
  if (!id) {
    if (Db::IsConstraint(id.error())) return Refuse(409, "account name taken");
    return std::unexpected(Internal("create account", id.error()));
  }
  NetworkRow net{RandomHex(options_.random, 8), PersonalNetworkName(username), *id, true};
  auto r = store_->InsertNetwork(net, now);
  // Each step runs only if the step before it succeeded, so the first error falls through to the
  // single check below.
  if (r) r = store_->AddMember(*id, net.id, "owner");
  if (r) r = tx->Commit();
  if (!r) return std::unexpected(Internal("create account", r.error()));
  return *id;
}

// Validation and a name check come first, so a taken name gets 409 without spending a password
// hash. The hash is computed with the lock released. The name can still be taken between the check
// and the insert, and then InsertAccount's unique conflict gives 409.
Outcome<Account> Control::CreateAccount(std::string_view username, std::string_view password) {
  if (auto ok = CheckAccountName(username); !ok) return Refuse(400, ok.error().text());
  if (password.empty()) return Refuse(400, "password is required");
  std::string name(username);
  {
    std::lock_guard lock(mu_);
    auto existing = store_->AccountByName(name);
    if (!existing) return std::unexpected(Internal("create account", existing.error()));
    if (*existing) return Refuse(409, "account name taken");
  }
  auto hash = hasher_.Hash(password);
  if (!hash) return std::unexpected(Internal("create account", hash.error()));
  auto id = InsertAccount(name, *hash);
  if (!id) return std::unexpected(id.error());
  return Account{name, name};
}

// With create set, the name and password are checked exactly as in CreateAccount. There are two
// attempts because a concurrent request can create the same name between the lookup and the
// insert. In that case the insert returns 409, and the second lookup finds that account and
// verifies the password against it.
Outcome<int64_t> Control::SignIn(const std::string& username, const std::string& password,
                                 bool create) {
  if (create) {
    if (auto ok = CheckAccountName(username); !ok) return Refuse(400, ok.error().text());
    if (password.empty()) return Refuse(400, "password is required");
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<AccountRow> account;
    {
      std::lock_guard lock(mu_);
      auto found = store_->AccountByName(username);
      if (!found) return std::unexpected(Internal("sign in", found.error()));
      account = std::move(*found);
    }
    // The lock scope ended above, so the slow Verify call does not hold mu_.
    if (account) {
      if (!hasher_.Verify(account->passwordHash, password)) return Refuse(401, kInvalidCredentials);
      return account->id;
    }
    if (!create) return Refuse(401, kInvalidCredentials);
    auto hash = hasher_.Hash(password);
    if (!hash) return std::unexpected(Internal("create account", hash.error()));
    auto id = InsertAccount(username, *hash);
    // Someone took the name meanwhile: sign in against their account instead.
    if (!id && id.error().status == 409) continue;
    // Any other result, whether a new id or a 500, is returned unchanged.
    return id;
  }
  // Reached only when both insert attempts hit a 409 and neither lookup found the account.
  return Refuse(401, kInvalidCredentials);
}

// SignIn, and the hashing it may do, runs before mu_ is taken. It is called only when there is no
// token and a username is given, and it may create an account only on the account path with
// CreateAccount set.
Outcome<RegisterResponse> Control::Register(const RegisterRequest& req, bool accountPath) {
  if (auto ok = CheckRegisterRequest(req); !ok) return Refuse(400, ok.error().text());
  std::optional<int64_t> signedIn;
  if (req.Token.empty() && !req.Username.empty()) {
    auto id = SignIn(req.Username, req.Password, accountPath && req.CreateAccount);
    if (!id) return std::unexpected(id.error());
    signedIn = *id;
  }
  std::lock_guard lock(mu_);
  auto tx = Transaction::Begin(store_->db());
  if (!tx) return std::unexpected(Internal("register", tx.error()));
  auto out = RegisterLocked(req, signedIn);
  // A refusal returns without Commit, so the transaction rolls back. This undoes, for example, an
  // invite membership that ChooseNetworkLocked added before a later 409 "network full".
  if (!out) return out;
  if (auto r = tx->Commit(); !r) return std::unexpected(Internal("register", r.error()));
  return out;
}

// Picks the network in this order: UsePersonal, an invite code, the requested NetworkID, the
// existing device's network, and finally the personal network. A missing personal network is a
// 500. A requested network without membership gets 404, while a stale network on an existing
// device falls back to personal.
Outcome<std::string> Control::ChooseNetworkLocked(const RegisterRequest& req,
                                                  const AccountRow& account,
                                                  const std::optional<DeviceRow>& existing) {
  auto personal = store_->PersonalNetwork(account.id);
  if (!personal) return std::unexpected(Internal("register", personal.error()));
  if (!*personal) return std::unexpected(Internal("register", Error("account has no network")));
  if (req.UsePersonal) return (*personal)->id;
  if (!req.InviteCode.empty()) {
    std::string code = req.InviteCode;
    // Each byte is lowercased with std::tolower before hashing, so the lookup ignores the letter
    // case of the typed code.
    std::transform(code.begin(), code.end(), code.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto net = store_->InviteNetwork(SecretHash(code));
    if (!net) return std::unexpected(Internal("register", net.error()));
    if (!*net) return Refuse(404, "unknown invite code");
    if (auto r = store_->AddMember(account.id, **net, "member"); !r) {
      return std::unexpected(Internal("register", r.error()));
    }
    return **net;
  }
  const std::string& wanted =
      !req.NetworkID.empty() ? req.NetworkID : (existing ? existing->device.NetworkID : "");
  if (wanted.empty()) return (*personal)->id;
  auto role = store_->Role(account.id, wanted);
  if (!role) return std::unexpected(Internal("register", role.error()));
  if (*role) return wanted;
  if (!req.NetworkID.empty()) return Refuse(404, "unknown network");
  return (*personal)->id;
}

// The caller holds mu_ and an open transaction. A token takes precedence; otherwise a signed-in
// account, then a setup key, is used. Only the signed-in path gets a fresh token, the token path
// echoes the request's token, and setup-key callers get an empty token.
Outcome<RegisterResponse> Control::RegisterLocked(const RegisterRequest& req,
                                                  std::optional<int64_t> signedIn) {
  Time now = Now();
  std::optional<AccountRow> account;
  std::optional<SetupKeyRow> setupKey;
  std::optional<DeviceRow> existing;
  std::string token;  // the token of the reply
  bool issueToken = false;

  // Who is asking: a token names its device and the device's account.
  if (!req.Token.empty()) {
    auto d = store_->DeviceByTokenHash(SecretHash(req.Token));
    if (!d) return std::unexpected(Internal("register", d.error()));
    // A token must name a device that belongs to an account. Devices added through a setup key
    // never get a token here.
    if (!*d || !(*d)->accountId) return Refuse(401, kInvalidToken);
    // A token can re-register only its own device, so naming a different DeviceID gets 409.
    if (!req.DeviceID.empty() && req.DeviceID != (*d)->device.ID) {
      return Refuse(409, kAlreadyRegistered);
    }
    auto a = store_->AccountByID(*(*d)->accountId);
    // A token device whose account is gone counts as a store inconsistency, giving 500 instead of
    // 401.
    if (!a || !*a) return std::unexpected(Internal("register", Error("token without account")));
    account = std::move(*a);
    existing = std::move(*d);
    token = req.Token;
  } else if (signedIn) {
    auto a = store_->AccountByID(*signedIn);
    if (!a) return std::unexpected(Internal("register", a.error()));
    // The account was found at sign-in but no longer exists under the lock.
    if (!*a) return Refuse(401, kInvalidCredentials);
    account = std::move(*a);
    issueToken = true;
  } else if (!req.SetupKey.empty()) {
    auto k = store_->SetupKeyByHash(SecretHash(req.SetupKey));
    if (!k) return std::unexpected(Internal("register", k.error()));
    if (!*k) return Refuse(401, "invalid setup key");
    setupKey = std::move(*k);
  } else {
    return Refuse(401, kInvalidCredentials);
  }

  // Which device: one that this account or setup key owns, or a new one.
  if (!existing && !req.DeviceID.empty()) {
    auto d = store_->DeviceByID(req.DeviceID);
    if (!d) return std::unexpected(Internal("register", d.error()));
    bool mine = *d && (account ? (*d)->accountId == account->id
                               : (*d)->setupKeyId == setupKey->id);
    if (!mine) return Refuse(409, kAlreadyRegistered);
    existing = std::move(*d);
  }
  auto holder = store_->DeviceByPublicKey(req.PublicKey);
  if (!holder) return std::unexpected(Internal("register", holder.error()));
  // A public key may belong to only one device. Reusing the key on the same device, as in a
  // re-registration, passes.
  if (*holder && (!existing || (*holder)->device.ID != existing->device.ID)) {
    return Refuse(409, kAlreadyRegistered);
  }

  std::string networkId;
  if (account) {
    auto n = ChooseNetworkLocked(req, *account, existing);
    if (!n) return std::unexpected(n.error());
    networkId = std::move(*n);
  } else {
    // A setup-key device always joins the key's network, and the request's NetworkID and
    // InviteCode are ignored.
    networkId = setupKey->networkId;
  }
  auto network = store_->Network(networkId);
  if (!network || !*network) {
    return std::unexpected(Internal("register", network ? Error("network vanished") : network.error()));
  }

  DeviceRow row;
  if (existing) {
    row = std::move(*existing);
  } else {
    auto used = store_->UsedHosts();
    if (!used) return std::unexpected(Internal("register", used.error()));
    // The scan finds the lowest free host only if UsedHosts lists hosts in ascending order. For
    // example, with {1,2,4} host steps 1→2→3 and then stays 3 at 4. Once 254 is taken, a new
    // device gets 409.
    int host = 1;
    for (int h : *used) {
      if (h == host) ++host;
    }
    if (host > 254) return Refuse(409, "network full");
    row.host = host;
    row.device.ID = RandomHex(options_.random, 8);
    row.device.VirtualIP = HostAddress(host);
    row.device.CreatedAt = now;
    if (account) {
      row.accountId = account->id;
    } else {
      row.setupKeyId = setupKey->id;
    }
  }
  Device& d = row.device;
  d.Name = req.Name;
  d.PublicKey = req.PublicKey;
  d.Endpoints = req.Endpoints;
  // When these flags are not set, an existing device keeps its stored exit-node and route values.
  if (req.ExitNodeSet) d.ExitNode = req.ExitNode;
  if (req.RoutesSet) d.Routes = req.AdvertisedRoutes;
  d.NetworkID = networkId;
  d.LastSeenAt = now;
  d.Owner = account ? account->username : "";
  d.DisplayName = account ? account->displayName : "";
  if (issueToken) {
    // The token it replaces stays valid for one more rotation, so an invite
    // that read the old token just before this sign-in still goes through.
    token = RandomHex(options_.random, 32);
    // std::exchange moves the current hash into previousTokenHash, so only one older token
    // survives: a second sign-in drops the first token.
    row.previousTokenHash = std::exchange(d.TokenHash, SecretHash(token));
  }
  // An existing device is updated and a new one is inserted.
  auto saved = existing ? store_->UpdateDevice(row) : store_->InsertDevice(row);
  if (!saved) return std::unexpected(Internal("register", saved.error()));

  RegisterResponse resp;
  resp.Device = d;
  // The saved row keeps the hash; only the copy in the reply has it cleared.
  resp.Device.TokenHash.clear();
  auto members = store_->DevicesIn(networkId);
  if (!members) return std::unexpected(Internal("register", members.error()));
  for (const auto& m : *members) resp.Peers.push_back(PeerOf(m.device));
  resp.CIDR = std::string(kMeshCIDR);
  resp.Token = token;
  // This default entry is used as is for setup-key callers. For accounts, it is replaced by the
  // matching NetworksOf entry when there is one.
  NetworkInfo current{network->value().id, network->value().name, "member", false, true};
  if (account) {
    resp.User = quenby::Account{account->username, account->displayName};
    auto networks = store_->NetworksOf(account->id);
    if (!networks) return std::unexpected(Internal("register", networks.error()));
    for (auto& n : *networks) {
      n.Current = n.ID == networkId;
      if (n.Current) current = n;
    }
    resp.Networks = std::move(*networks);
  } else {
    resp.Networks = {current};
  }
  resp.Network = current;
  return resp;
}

// Only the code's hash is stored. The plain code is returned once in the reply and cannot be
// recovered afterwards.
Outcome<InviteResponse> Control::Invite(const InviteRequest& req) {
  if (req.Token.empty()) return Refuse(401, kInvalidToken);
  std::lock_guard lock(mu_);
  auto tx = Transaction::Begin(store_->db());
  if (!tx) return std::unexpected(Internal("invite", tx.error()));
  auto d = store_->DeviceByTokenHash(SecretHash(req.Token));
  if (!d) return std::unexpected(Internal("invite", d.error()));
  if (!*d || !(*d)->accountId) return Refuse(401, kInvalidToken);
  auto personal = store_->PersonalNetwork(*(*d)->accountId);
  if (!personal || !*personal) {
    return std::unexpected(
        Internal("invite", personal ? Error("account has no network") : personal.error()));
  }
  std::string code = RandomHex(options_.random, 8);
  auto r = store_->InsertInvite(SecretHash(code), (*personal)->id, *(*d)->accountId, Now());
  if (r) r = tx->Commit();
  if (!r) return std::unexpected(Internal("invite", r.error()));
  return InviteResponse{code, NetworkInfo{(*personal)->id, (*personal)->name, "owner", true, false}};
}

// Failures come back as plain Result errors, not HTTP refusals. With no account, a new network
// with no owner is created, named after the first 6 characters of its ID. The key is stored only
// as a hash and returned once.
Result<std::string> Control::CreateSetupKey(std::string_view account) {
  std::lock_guard lock(mu_);
  auto tx = Transaction::Begin(store_->db());
  if (!tx) return Fail(tx.error());
  Time now = Now();
  std::string networkId;
  if (!account.empty()) {
    auto a = store_->AccountByName(std::string(account));
    if (!a) return Fail(a.error());
    if (!*a) return Fail(Format("no account named %s", account));
    auto personal = store_->PersonalNetwork((*a)->id);
    if (!personal) return Fail(personal.error());
    if (!*personal) return Fail(Format("account %s has no network", account));
    networkId = (*personal)->id;
  } else {
    networkId = RandomHex(options_.random, 8);
    NetworkRow net{networkId, Format("密钥网络 %s", networkId.substr(0, 6)), std::nullopt, false};
    if (auto r = store_->InsertNetwork(net, now); !r) return Fail(r.error());
  }
  std::string key = RandomHex(options_.random, 32);
  if (auto r = store_->InsertSetupKey(SecretHash(key), networkId, now); !r) return Fail(r.error());
  if (auto r = tx->Commit(); !r) return Fail(r.error());
  return key;
}

}  // namespace quenby::server
