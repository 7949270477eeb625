/*
 * Implements FakeControl: an httplib server on loopback serving device registration, account
 * registration and invite creation from in-memory accounts, setup keys, tokens and devices, all
 * behind one mutex because handlers run on server threads while tests read the counters. Each
 * registration is first counted and its path and decoded body recorded; then a handler queued with
 * Next, if any, answers instead of the normal logic. Normal registration authenticates by token,
 * password or setup key, updates or creates the device, and replies with the device, its owner's
 * devices as peers in registration order plus any added peers, and network info. Stall and Hang
 * block in WaitForRelease until the server is torn down.
 */
#include "fake_control.h"

#include "base/json.h"

namespace quenby::testing {
namespace {

// One fixed instant for every CreatedAt and LastSeenAt keeps replies identical from run to run.
const Time kSeen = Time::FromUnix(1714557600);  // 2024-05-01T10:00:00Z

void SendJSON(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// Error replies are a JSON object carrying the text under its error field, the shape the client
// reads verbatim.
void SendError(httplib::Response& res, int status, const std::string& text) {
  SendJSON(res, status, json::Encode(ErrorBody{text}));
}

}  // namespace

// Routes are added before Start so no request arrives unrouted; both register paths share
// HandleRegister and differ only in whether an unknown username creates an account.
FakeControl::FakeControl() {
  auto& http = server_.http();
  http.Post("/api/v1/devices/register", [this](const httplib::Request& q, httplib::Response& r) {
    HandleRegister(q, r, false);
  });
  http.Post("/api/v1/accounts/register",
            [this](const httplib::Request& q, httplib::Response& r) { HandleRegister(q, r, true); });
  http.Post("/api/v1/networks/invite",
            [this](const httplib::Request& q, httplib::Response& r) { HandleInvite(q, r); });
  server_.Start();
}

FakeControl::~FakeControl() { server_.Stop(); }

void FakeControl::AddAccount(const std::string& user, const std::string& password,
                             const std::string& displayName) {
  std::lock_guard lock(mu_);
  // Adding the same user again replaces the password and display name.
  accounts_[user] = {password, displayName};
}

void FakeControl::AddSetupKey(const std::string& key) {
  std::lock_guard lock(mu_);
  setupKeys_.push_back(key);
}

void FakeControl::Next(Handler h) {
  std::lock_guard lock(mu_);
  next_.push_back(std::move(h));
}

void FakeControl::OmitTokenOnResync(bool omit) {
  std::lock_guard lock(mu_);
  omitToken_ = omit;
}

void FakeControl::AddPeer(const std::string& user, Peer p) {
  std::lock_guard lock(mu_);
  extraPeers_[user].push_back(std::move(p));
}

int FakeControl::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

std::vector<RegisterRequest> FakeControl::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeControl::Paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

void FakeControl::WaitForRelease() { server_.WaitForRelease(); }

FakeControl::Handler FakeControl::Reply(int status, std::string body, std::string contentType) {
  return [status, body = std::move(body), contentType = std::move(contentType)](
             const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // A body or type is set only when one is given, so Reply(500, "", "") sends a status with no
    // body and no content type.
    if (!body.empty() || !contentType.empty()) res.set_content(body, contentType);
  };
}

FakeControl::Handler FakeControl::ErrorJSON(int status, const std::string& text) {
  return Reply(status, json::Encode(ErrorBody{text}));
}

// The announced length is the partial body plus 1000 bytes, so the client expects more than it
// ever gets; the provider returns false after release, ending the connection short.
FakeControl::Handler FakeControl::Stall(std::string partialBody) {
  return [this, partialBody = std::move(partialBody)](const httplib::Request&,
                                                      httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(
        partialBody.size() + 1000, "application/json",
        [this, partialBody](size_t offset, size_t, httplib::DataSink& sink) {
          // Only the first call writes; any later call would only block again.
          if (offset == 0) sink.write(partialBody.data(), partialBody.size());
          WaitForRelease();
          return false;
        });
  };
}

FakeControl::Handler FakeControl::Hang() {
  return [this](const httplib::Request&, httplib::Response& res) {
    // Blocking comes before the status is set, so the client receives nothing at all until
    // release.
    WaitForRelease();
    res.status = 503;
  };
}

std::string FakeControl::NetworkOf(const std::string& owner) const {
  // Every setup-key device has an empty owner, so they all share the one network "net-setup".
  return owner.empty() ? "net-setup" : "net-" + owner;
}

void FakeControl::HandleRegister(const httplib::Request& q, httplib::Response& res,
                                 bool createAccount) {
  // Decoding happens outside the lock; a body that fails to decode is still counted and its path
  // recorded, but no request is stored.
  auto req = json::Decode<RegisterRequest>(q.body);
  Handler canned;
  {
    std::lock_guard lock(mu_);
    ++registrations_;
    paths_.push_back(q.path);
    if (req) requests_.push_back(*req);
    // The canned handler is taken under the lock but run after it is released, so a Stall or Hang
    // handler can block without holding mu_.
    if (!next_.empty()) {
      canned = std::move(next_.front());
      next_.pop_front();
    }
  }
  if (canned) {
    canned(q, res);
    return;
  }
  if (!req) return SendError(res, 400, "bad request: " + req.error().text());

  // Held for the rest of the handler; the earlier guard ended with its block.
  std::lock_guard lock(mu_);
  std::string owner;
  std::string token;
  bool byToken = false;
  // A token is tried first, then username, then setup key; a bad token is refused even if a
  // password is also present.
  if (!req->Token.empty()) {
    auto it = tokens_.find(req->Token);
    if (it == tokens_.end()) return SendError(res, 401, "invalid token");
    owner = it->second;
    token = req->Token;
    byToken = true;
  } else if (!req->Username.empty()) {
    auto it = accounts_.find(req->Username);
    // An account created here gets the request's password, so the check below passes; an existing
    // account with another password is still refused on the account path.
    if (it == accounts_.end() && createAccount) {
      it = accounts_.emplace(req->Username, std::make_pair(req->Password, std::string())).first;
    }
    if (it == accounts_.end() || it->second.first != req->Password) {
      return SendError(res, 401, "invalid credentials");
    }
    owner = req->Username;
    // Each password login issues a new token (tok-1, tok-2, …) and earlier tokens stay valid;
    // token logins keep their token.
    token = "tok-" + std::to_string(nextToken_++);
    tokens_[token] = owner;
  } else if (!req->SetupKey.empty()) {
    if (std::find(setupKeys_.begin(), setupKeys_.end(), req->SetupKey) == setupKeys_.end()) {
      return SendError(res, 401, "invalid setup key");
    }
  } else {
    return SendError(res, 401, "invalid credentials");
  }

  DeviceRow* row = nullptr;
  // A known id of the same owner updates that row, another owner's gets 403, and an unknown id
  // falls through to creating a row under that id.
  if (!req->DeviceID.empty()) {
    auto it = devices_.find(req->DeviceID);
    if (it != devices_.end()) {
      if (it->second.owner != owner) {
        return SendError(res, 403, "device belongs to another account");
      }
      row = &it->second;
    }
  }
  if (row == nullptr) {
    // Key uniqueness is checked only for new rows, so an update may keep its own key.
    for (const auto& [id, r] : devices_) {
      if (r.dev.PublicKey == req->PublicKey) {
        return SendError(res, 409, "public key already registered");
      }
    }
    std::string id = req->DeviceID.empty() ? "dev-" + std::to_string(nextIP_) : req->DeviceID;
    DeviceRow fresh;
    fresh.dev.ID = id;
    fresh.dev.VirtualIP = "100.64.0." + std::to_string(nextIP_++);
    fresh.dev.CreatedAt = kSeen;
    fresh.owner = owner;
    row = &devices_.emplace(id, fresh).first->second;
    order_.push_back(id);
  }
  Device& d = row->dev;
  d.Name = req->Name;
  d.PublicKey = req->PublicKey;
  d.Endpoints = req->Endpoints;
  d.LastSeenAt = kSeen;
  d.Owner = owner;
  d.NetworkID = NetworkOf(owner);
  if (!owner.empty()) d.DisplayName = accounts_[owner].second;
  // These are overwritten only when the request marks them set, so a re-registration without them
  // keeps the old values.
  if (req->ExitNodeSet) d.ExitNode = req->ExitNode;
  if (req->RoutesSet) d.Routes = req->AdvertisedRoutes;

  RegisterResponse out;
  out.Device = d;
  // The device itself is among its peers; setup-key devices, with owner "", see each other.
  for (const std::string& id : order_) {
    const DeviceRow& r = devices_.at(id);
    if (r.owner != owner) continue;
    Peer p;
    p.ID = r.dev.ID;
    p.Name = r.dev.Name;
    p.PublicKey = r.dev.PublicKey;
    p.VirtualIP = r.dev.VirtualIP;
    p.Endpoints = r.dev.Endpoints;
    p.LastSeenAt = r.dev.LastSeenAt;
    p.Account = r.owner;
    p.DisplayName = r.dev.DisplayName;
    p.ExitNode = r.dev.ExitNode;
    p.Routes = r.dev.Routes;
    out.Peers.push_back(p);
  }
  for (const Peer& p : extraPeers_[owner]) out.Peers.push_back(p);
  out.Relay = "relay.quenby.test:3478";
  out.CIDR = "100.64.0.0/24";
  NetworkInfo net{NetworkOf(owner), owner.empty() ? "setup" : owner + " 的网络", "owner", true,
                  true};
  out.Network = net;
  out.Networks = {net};
  if (!owner.empty()) {
    // A token re-sync with omitToken_ leaves Token empty; setup-key replies carry neither token
    // nor user.
    if (!(byToken && omitToken_)) out.Token = token;
    out.User = Account{owner, accounts_[owner].second};
  }
  SendJSON(res, 200, json::Encode(out));
}

void FakeControl::HandleInvite(const httplib::Request& q, httplib::Response& res) {
  auto req = json::Decode<InviteRequest>(q.body);
  if (!req) return SendError(res, 400, "bad request");
  std::lock_guard lock(mu_);
  auto it = tokens_.find(req->Token);
  if (it == tokens_.end()) return SendError(res, 401, "invalid token");
  InviteResponse out;
  out.InviteCode = "INV-" + it->second;
  out.Network = NetworkInfo{NetworkOf(it->second), it->second + " 的网络", "owner", true, false};
  SendJSON(res, 200, json::Encode(out));
}

}  // namespace quenby::testing
