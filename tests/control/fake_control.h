// A control server on loopback for the client's tests. It keeps the contract
// the client relies on (authenticate, assign addresses, update by device_id,
// issue tokens, list peers) and can be told to answer the next registrations
// with any reply at all.
#pragma once

#include <httplib.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "control/records.h"
#include "loopback_server.h"

namespace quenby::testing {

class FakeControl {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeControl();
  ~FakeControl();
  FakeControl(const FakeControl&) = delete;
  FakeControl& operator=(const FakeControl&) = delete;

  std::string URL() const { return server_.URL(); }

  void AddAccount(const std::string& user, const std::string& password,
                  const std::string& displayName = "");
  void AddSetupKey(const std::string& key);
  // The next registration (either path) is answered by h instead.
  void Next(Handler h);
  // Re-syncs by token stop carrying a token in the reply.
  void OmitTokenOnResync(bool omit);
  // A device of another account in the same network as user's, as a peer.
  void AddPeer(const std::string& user, Peer p);

  int Registrations() const;
  std::vector<RegisterRequest> Requests() const;
  std::vector<std::string> Paths() const;

  // Blocks a handler until the server goes away (for replies that never end).
  void WaitForRelease();

  // Canned replies.
  static Handler Reply(int status, std::string body, std::string contentType = "application/json");
  static Handler ErrorJSON(int status, const std::string& text);
  // Headers sent, then only part of the body, then nothing until release.
  Handler Stall(std::string partialBody);
  // Nothing at all until release.
  Handler Hang();

 private:
  struct DeviceRow {
    Device dev;
    std::string owner;  // account name, or "" for setup-key devices
  };
  void HandleRegister(const httplib::Request& req, httplib::Response& res, bool createAccount);
  void HandleInvite(const httplib::Request& req, httplib::Response& res);
  std::string NetworkOf(const std::string& owner) const;

  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> accounts_;  // user -> (password, display)
  std::vector<std::string> setupKeys_;
  std::map<std::string, std::string> tokens_;  // token -> user
  std::map<std::string, DeviceRow> devices_;   // id -> row
  std::vector<std::string> order_;             // device ids in registration order
  std::map<std::string, std::vector<Peer>> extraPeers_;  // user -> peers
  std::deque<Handler> next_;
  bool omitToken_ = false;
  int registrations_ = 0;
  int nextIP_ = 1;
  int nextToken_ = 1;
  std::vector<RegisterRequest> requests_;
  std::vector<std::string> paths_;
  LoopbackServer server_;  // last: stopped before the state above goes away
};

}  // namespace quenby::testing
