/*
 * Registers this device with the control server and persists the outcome. Join picks a key pair,
 * reusing the stored one when it matches the same account or device name, then discovers endpoints
 * and sends one register request. In account mode it retries once with a fresh key when the server
 * reports the stored key as already registered. The reply is merged with the options into a new
 * LocalState, which SaveState writes before the result is returned.
 */
#include "control/join.h"

#include "base/strings.h"
#include "control/api.h"
#include "control/keys.h"

namespace quenby {

void applyNetwork(LocalState& state, const std::optional<NetworkInfo>& network) {
  // A reply without network information leaves the four network fields as they are.
  if (!network) return;
  state.NetworkID = network->ID;
  state.NetworkName = network->Name;
  state.NetworkRole = network->Role;
  state.NetworkPersonal = network->Personal;
}

namespace {

struct Identity {
  std::string PrivateKey;
  std::string PublicKey;
  std::string DeviceID;
  bool Reused = false;
};

// The stored identity, when it belongs to the same account (or, with a setup
// key, the same device name) and its key pair is sound.
std::optional<Identity> StoredIdentity(const std::string& dir, bool accountMode,
                                       const std::string& username, const std::string& name,
                                       int* port) {
  auto st = LoadState(dir);
  if (!st || st->PrivateKey.empty()) return std::nullopt;
  if (accountMode ? st->Username != username : st->Name != name) return std::nullopt;
  auto pub = PublicFromPrivate(st->PrivateKey);
  // The stored public key must match the one derived from the private key, so a damaged pair is
  // replaced rather than sent.
  if (!pub || *pub != st->PublicKey) return std::nullopt;
  // A stored port replaces the one Join chose from the options or the environment.
  if (st->ListenPort > 0) *port = st->ListenPort;
  return Identity{st->PrivateKey, st->PublicKey, st->DeviceID, true};
}

Result<Identity> FreshIdentity() {
  auto kp = GenerateKeyPair();
  if (!kp) return Fail(kp.error());
  // DeviceID stays empty, so the request names no existing device.
  return Identity{std::move(kp->PrivateKey), std::move(kp->PublicKey), "", false};
}

}  // namespace

Result<JoinResult> Join(const JoinOptions& o) {
  const std::string username(TrimSpace(o.Username));
  // The trimmed username decides the mode: any non-blank username means account mode; otherwise
  // the setup key is required.
  const bool accountMode = !username.empty();
  if (IsBlank(o.Name) || (accountMode ? o.Password.empty() : IsBlank(o.SetupKey))) {
    return Fail("name and account or setup key required");
  }

  const std::string dir = o.StateDir.empty() ? DefaultStateDir() : o.StateDir;
  const std::string controlURL = MustControlURL(o.ControlURL);
  int port = o.ListenPort > 0 ? o.ListenPort : EnvListenPort();
  DiscoverFunc discover =
      o.Discover ? o.Discover : [](int p) { return DiscoverEndpoints(p); };

  Identity id;
  if (auto stored = StoredIdentity(dir, accountMode, username, o.Name, &port)) {
    id = std::move(*stored);
  } else {
    auto fresh = FreshIdentity();
    if (!fresh) return Fail(fresh.error());
    id = std::move(*fresh);
  }

  // Endpoints are discovered once; the retry and the saved state use the same list.
  std::vector<std::string> endpoints = discover(port);
  API api = NewAPI(controlURL);

  auto registerAs = [&](const Identity& who) -> Result<RegisterResponse> {
    RegisterRequest req;
    req.Name = o.Name;
    req.PublicKey = who.PublicKey;
    req.DeviceID = who.DeviceID;
    req.Endpoints = endpoints;
    if (accountMode) {
      req.Username = username;
      req.Password = o.Password;
      req.CreateAccount = o.CreateAccount;
      req.InviteCode = std::string(TrimSpace(o.InviteCode));
      req.NetworkID = std::string(TrimSpace(o.NetworkID));
      req.UsePersonal = o.UsePersonal;
      // In account mode the exit node and routes are always marked as set, even when their values
      // are false or empty.
      req.ExitNodeSet = true;
      req.ExitNode = o.ProvideExit;
      req.RoutesSet = true;
      req.AdvertisedRoutes = o.Advertise;
    } else {
      req.SetupKey = o.SetupKey;
    }
    return Context(api.Register(req), "register failed: %w");
  };

  auto resp = registerAs(id);
  // The server refuses a stored identity it no longer accepts (its key went
  // to another device): start over once with a fresh key pair.
  if (!resp && accountMode && id.Reused &&
      resp.error().text().find("already registered") != std::string::npos) {
    // There is only one retry, only in account mode and only for a reused key. The error text is
    // matched as a substring.
    auto fresh = FreshIdentity();
    if (!fresh) return Fail(fresh.error());
    id = std::move(*fresh);
    resp = registerAs(id);
  }
  if (!resp) return Fail(resp.error());

  LocalState st;
  st.DeviceID = resp->Device.ID;
  st.Name = resp->Device.Name;
  st.PrivateKey = id.PrivateKey;
  // The public key is taken from the reply, while the private key is the one used for this
  // request.
  st.PublicKey = resp->Device.PublicKey;
  st.VirtualIP = resp->Device.VirtualIP;
  st.DisplayName = resp->Device.DisplayName;
  st.ControlURL = controlURL;
  st.RelayURL = resp->Relay;
  st.CIDR = resp->CIDR;
  st.Token = resp->Token;
  st.ListenPort = port;
  st.Endpoints = endpoints;
  st.Username = username;
  applyNetwork(st, resp->Network);
  st.UseExit = o.UseExit;
  st.ProvideExit = o.ProvideExit;
  st.Advertise = o.Advertise;
  st.MagicDNS = o.MagicDNS;
  if (resp->User) {
    // User data from the reply replaces the trimmed username and the device's display name.
    st.Username = resp->User->Username;
    st.DisplayName = resp->User->DisplayName;
  }
  if (!accountMode) {
    // Setup-key state keeps the key but no token, username or display name.
    st.SetupKey = o.SetupKey;
    st.Token.clear();
    st.Username.clear();
    st.DisplayName.clear();
  }
  if (auto r = SaveState(dir, st); !r) return Fail(r.error());

  JoinResult out;
  out.State = std::move(st);
  out.Peers = std::move(resp->Peers);
  // This is false after a retry, because the fresh key replaced the stored one.
  out.ReusedKey = id.Reused;
  out.Networks = std::move(resp->Networks);
  return out;
}

}  // namespace quenby
