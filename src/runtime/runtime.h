// The service's one runtime record: what the panel shows, the edition's texts
// and the hooks into the rest of the system, with the sync loop that keeps the
// device registered and its tunnel current.
//
// Lock order: gateMu → mu → (tunnel lock, transfer service lock, DNS lock).
// gateMu serialises tunnel applies, transfer listening and teardowns, and
// carries the sync epoch; it is held across an apply like the tunnel's own
// lock, and never across a control-server call. mu guards the record fields
// and is held only for short copies (and by the snapshot while it reads the
// tunnel counters and transfer items). The one-slot wake signal has its own
// small lock, taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "control/records.h"
#include "runtime/account.h"
#include "runtime/backend.h"
#include "runtime/status.h"

namespace quenby {

class TransferService;

struct RuntimeConfig {
  std::string dir;
  // The default control server's base URL: given to every join and shown by
  // the panel.
  std::string controlURL;
  // Edition texts; empty ones fall back to the defaults of the NAS edition.
  std::string idleText;
  std::string defaultName;
  std::string byeText;
  std::string version;
  RuntimeBackend backend;
  const Clock* clock = nullptr;  // the system clock when null
  // Period of the sync timer; zero runs no timer (tests call tick()).
  std::chrono::milliseconds period{std::chrono::seconds(20)};
};

class fnosRuntime {
 public:
  explicit fnosRuntime(RuntimeConfig config);
  ~fnosRuntime();
  fnosRuntime(const fnosRuntime&) = delete;
  fnosRuntime& operator=(const fnosRuntime&) = delete;

  // Runs one sync, then one per timer tick or poke, until stop. A running
  // sync is not interrupted; the stop is noticed between syncs.
  void loop(std::stop_token stop);
  // Asks for a sync without waiting; merges with a request already pending.
  void poke();
  // A timer tick; held one deep like a request.
  void tick();
  // A poke or tick is waiting for the loop.
  bool syncPending() const;

  // One synchronisation. Only the loop calls it (tests call it directly).
  void sync();

  // Publishes a sync outcome; an empty user also clears the network fields
  // and the invite code.
  void set(const std::string& user, const std::string& name, const std::string& ip,
           const std::string& msg, bool tun, const std::vector<Peer>& peers);
  void setNetwork(const std::optional<NetworkState>& state);
  // Tears the tunnel down (downFn with "tarvik0"); the result is ignored.
  void down();
  // Starts, feeds or stops the mesh DNS responder. Sync task only.
  void refreshDNS(bool enabled, const std::string& ownName, const std::string& ownIP,
                  const std::vector<Peer>& peers);
  std::string versionText() const;

  // The status record of /api/status.
  fnosStatus snapshot() const;
  // Virtual address → name of the peers of the last sync; the transfer
  // service's peer check. Takes mu.
  std::map<std::string, std::string> allowed() const;

  // Logout: deletes the account file, makes any sync in flight stale (it
  // neither applies nor publishes afterwards), tears the tunnel down, stops
  // the transfer listener and shows the farewell text.
  void logout();
  // Shutdown: makes any sync in flight stale and tears the tunnel down.
  void shutdown();

  void setShareCode(const std::string& code);
  void setAutoRecv(bool on);

  // Set once by the panel start, before the loop starts.
  void setFiles(std::shared_ptr<TransferService> files);
  TransferService* files() const { return files_.get(); }

  AccountStore& accounts() { return accounts_; }
  const std::string& stateDir() const { return dir; }
  const std::string& controlURL() const { return controlURL_; }
  const RuntimeBackend& backend() const { return backend_; }
  const Clock& clock() const { return *clock_; }
  std::string byeTextOrDefault() const;

 private:
  bool currentLocked(uint64_t epoch) const { return epoch_.load() == epoch; }
  Result<void> applyIfCurrent(uint64_t epoch, const std::function<Result<void>()>& apply);
  void logLocked(std::string_view text);
  void setLocked(const std::string& user, const std::string& name, const std::string& ip,
                 const std::string& msg, bool tun, const std::vector<Peer>& peers);
  void setNetworkLocked(const NetworkState& state);

  const std::string dir;
  const std::string controlURL_;
  const RuntimeBackend backend_;
  const Clock* const clock_;
  const std::chrono::milliseconds period_;

  mutable std::mutex mu;
  // Guarded by mu.
  std::vector<Peer> peers;
  std::string ip;
  std::string user;
  std::string name;
  bool tun = false;
  std::string msg;
  std::string netName;
  std::string netRole;
  bool netPersonal = false;
  std::string shareCode;
  std::string dnsAddr;
  std::string dnsNote;
  std::vector<std::string> logs;
  bool magic = false;
  bool provide = false;
  std::string useExit;
  std::vector<std::string> advertise;
  std::vector<Peer> rawPeers;
  bool autoRecv = false;

  // Edition texts, fixed at construction.
  const std::string idleText;
  const std::string defaultName;
  const std::string byeText;
  const std::string version;

  // Sync task only.
  std::unique_ptr<MeshDNS> dns;

  std::shared_ptr<TransferService> files_;
  AccountStore accounts_;

  // The one-slot wake signal of the loop (kick) and the held timer tick.
  mutable std::mutex wakeMu;
  std::condition_variable_any wake;
  bool kicked = false;
  bool ticked = false;

  // gateMu orders applies and listens of syncs against teardowns; epoch_
  // grows with every logout and shutdown, and a sync that started under an
  // older epoch is stale.
  std::mutex gateMu;
  std::atomic<uint64_t> epoch_{0};
};

// The Chinese message for an error; empty for none.
std::string humanFnosErr(const Error* err);
inline std::string humanFnosErr(const Error& err) { return humanFnosErr(&err); }

// The log with text added as "15:04:05 text" (local time of now); blank text
// and a text the last line already contains leave it unchanged; at most 200
// lines are kept.
std::vector<std::string> appendLog(std::vector<std::string> lines, std::string_view text,
                                   std::chrono::system_clock::time_point now);

}  // namespace quenby
