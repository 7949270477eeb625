/*
 * Serialisation tables for the status records, and helpers that turn the peers of a sync into the
 * panel's views. fnosPeerViews and deviceRows both classify each peer with PresenceOf against a
 * now passed in by the caller, so every row of one snapshot is judged against the same instant.
 * peerAccount supplies the owner text for both. Each JSON table is built once on first use, and
 * the Field order fixes the key order of the output.
 */
#include "runtime/status.h"

#include <time.h>

#include <algorithm>

#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "runtime/transfer.h"

namespace quenby {

using json::Field;
using json::kOmitEmpty;

const json::Table<fnosPeer>& fnosPeer::JsonTable() {
  // Built on the first call and reused afterwards; function-local static initialisation is
  // thread-safe, so concurrent snapshots share one table.
  static const json::Table<fnosPeer> t("fnosPeer", {
      Field("name", &fnosPeer::Name),
      Field("virtual_ip", &fnosPeer::VirtualIP),
      Field("status", &fnosPeer::Status),
      Field("online", &fnosPeer::Online),
      Field("endpoint", &fnosPeer::Endpoint, kOmitEmpty),
  });
  return t;
}

const json::Table<panelDevice>& panelDevice::JsonTable() {
  using D = panelDevice;
  static const json::Table<D> t("panelDevice", {
      Field("id", &D::ID, kOmitEmpty),
      Field("name", &D::Name),
      Field("virtual_ip", &D::VirtualIP),
      Field("account", &D::Account, kOmitEmpty),
      Field("status", &D::Status),
      Field("seen", &D::Seen, kOmitEmpty),
      Field("online", &D::Online),
      Field("self", &D::Self),
      Field("exit_node", &D::ExitNode),
      Field("routes", &D::Routes, kOmitEmpty),
  });
  return t;
}

const json::Table<fnosStatus>& fnosStatus::JsonTable() {
  using S = fnosStatus;
  static const json::Table<S> t("fnosStatus", {
      Field("product", &S::Product),
      Field("control_url", &S::ControlURL),
      Field("logged_in", &S::LoggedIn),
      Field("username", &S::Username),
      Field("device_name", &S::DeviceName),
      Field("virtual_ip", &S::VirtualIP),
      Field("tunnel", &S::Tunnel),
      Field("message", &S::Message),
      Field("network_name", &S::NetworkName),
      Field("network_role", &S::NetworkRole),
      Field("network_personal", &S::NetworkPersonal),
      Field("invite_code", &S::InviteCode, kOmitEmpty),
      Field("peers", &S::Peers),
      Field("version", &S::Version),
      Field("phase", &S::Phase),
      Field("online", &S::Online),
      Field("total", &S::Total),
      Field("rx_bytes", &S::RxBytes),
      Field("tx_bytes", &S::TxBytes),
      Field("magic_dns", &S::MagicDNS),
      Field("dns_addr", &S::DNSAddr, kOmitEmpty),
      Field("dns_note", &S::DNSNote, kOmitEmpty),
      Field("provide_exit", &S::ProvideExit),
      Field("use_exit", &S::UseExit, kOmitEmpty),
      Field("advertise", &S::Advertise, kOmitEmpty),
      Field("can_provide", &S::CanProvide),
      Field("can_advertise", &S::CanAdvertise),
      Field("devices", &S::Devices),
      Field("logs", &S::Logs),
      Field("file_drop", &S::FileDrop),
      Field("forward_note", &S::ForwardNote, kOmitEmpty),
      Field("transfers", &S::Transfers),
      Field("auto_receive", &S::AutoReceive, kOmitEmpty),
      Field("inbox", &S::Inbox, kOmitEmpty),
  });
  return t;
}

std::string inboxPath(const std::string& dir) { return PathJoin(dir, "inbox"); }

// The order matters: a missing user wins over everything, then a live tunnel. A logged-in user
// without a tunnel shows "连接中" only while msg is empty. For example, user "a", tun false, msg "x"
// gives "未连接".
std::string statusPhase(const std::string& user, bool tun, const std::string& msg) {
  if (user.empty()) return "未连接";
  if (tun) return "已连接";
  if (msg.empty()) return "连接中";
  return "未连接";
}

std::string peerAccount(const Peer& peer) {
  // Surrounding whitespace is trimmed before the comparison, so display "Ann " with account "Ann"
  // yields just "Ann". Display "Ann" with account "ann@x" yields "Ann（ann@x）". An empty display
  // name falls back to the account, which may itself be empty.
  std::string display(TrimSpace(peer.DisplayName));
  const std::string& account = peer.Account;
  if (!display.empty() && !account.empty() && display != account) {
    return display + "（" + account + "）";
  }
  return display.empty() ? account : display;
}

namespace {

// 90 s in nanoseconds, compared against the 128-bit difference below.
constexpr int64_t kOnlineWindowNs = int64_t{90} * 1'000'000'000;

enum class Presence { Joined, Online, Offline };

// Never seen, seen within 90 seconds (or in the future), or longer ago. The
// arithmetic is wide: a stored instant may lie centuries away.
Presence PresenceOf(const Time& lastSeen, std::chrono::system_clock::time_point now) {
  if (lastSeen.IsZero()) return Presence::Joined;
  auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // unixSeconds times 1e9 overflows int64 for instants beyond about the year 2262, so the value is
  // widened before the multiply.
  __int128 seenNs = static_cast<__int128>(lastSeen.unixSeconds) * 1'000'000'000 + lastSeen.nanos;
  __int128 elapsed = static_cast<__int128>(nowNs) - seenNs;
  // A negative elapsed (lastSeen ahead of now) counts as Online. Seen 100 s ago gives 100e9 >
  // 90e9, which is Offline; exactly 90 s stays Online.
  return elapsed > kOnlineWindowNs ? Presence::Offline : Presence::Online;
}

std::string PresenceText(Presence p) {
  switch (p) {
    case Presence::Joined: return "已加入";
    case Presence::Online: return "在线";
    case Presence::Offline: return "离线";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

// "01-02 15:04" in the host's local time zone.
std::string SeenText(const Time& t) {
  time_t secs = static_cast<time_t>(t.unixSeconds);
  struct tm local{};
  // localtime_r keeps concurrent callers off a shared static buffer. A time it cannot convert
  // leaves the text empty.
  if (localtime_r(&secs, &local) == nullptr) return "";
  char buf[32];
  snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_hour,
           local.tm_min);
  return buf;
}

std::string JoinSpace(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::vector<fnosPeer> fnosPeerViews(const std::vector<Peer>& peers, const std::string& ownIP,
                                    std::chrono::system_clock::time_point now) {
  std::vector<fnosPeer> views;
  for (const Peer& p : peers) {
    // Peers without an address are dropped, and so is the one holding this device's address, so
    // the device never lists itself here.
    if (p.VirtualIP.empty() || p.VirtualIP == ownIP) continue;
    std::string owner = peerAccount(p);
    Presence presence = PresenceOf(p.LastSeenAt, now);
    std::string endpoint = owner;
    if (!p.Endpoints.empty()) {
      endpoint = owner.empty() ? "直连 " + p.Endpoints.front()
                               : owner + " · 直连 " + p.Endpoints.front();
    }
    views.push_back(fnosPeer{
        .Name = p.Name.empty() ? "未命名" : p.Name,
        .VirtualIP = p.VirtualIP,
        .Status = PresenceText(presence),
        .Online = presence == Presence::Online,
        .Endpoint = std::move(endpoint),
    });
  }
  return views;
}

std::vector<panelDevice> deviceRows(const std::string& name, const std::string& ip,
                                    const std::string& user, bool tun,
                                    const std::vector<Peer>& peers,
                                    std::chrono::system_clock::time_point now) {
  std::vector<panelDevice> rows;
  // The self row comes from the runtime's own fields rather than from peers, and it is online
  // exactly when the tunnel is up.
  if (!name.empty() || !ip.empty()) {
    panelDevice self;
    self.Name = name;
    self.VirtualIP = ip;
    self.Account = user;
    self.Status = tun ? "在线" : "离线";
    self.Seen = "本机";
    self.Online = tun;
    self.Self = true;
    rows.push_back(std::move(self));
  }
  // Unlike in fnosPeerViews, peers are not filtered here, so address-less peers appear too.
  for (const Peer& p : peers) {
    Presence presence = PresenceOf(p.LastSeenAt, now);
    panelDevice row;
    row.ID = p.ID;
    row.Name = p.Name;
    row.VirtualIP = p.VirtualIP;
    row.Account = peerAccount(p);
    row.Status = PresenceText(presence);
    // A never-seen peer keeps Seen empty, and kOmitEmpty then drops it from the JSON.
    if (presence != Presence::Joined) row.Seen = SeenText(p.LastSeenAt);
    row.Online = presence == Presence::Online;
    row.ExitNode = p.ExitNode;
    row.Routes = JoinSpace(p.Routes);
    rows.push_back(std::move(row));
  }
  // stable_partition keeps the original order within each group. An online self row therefore
  // stays first, while an offline one moves after every online peer but stays ahead of the offline
  // peers.
  std::stable_partition(rows.begin(), rows.end(), [](const panelDevice& d) { return d.Online; });
  return rows;
}

std::optional<std::vector<TransferItem>> transferItems(const TransferService* service) {
  if (service == nullptr) return std::nullopt;
  return service->Items();
}

const json::Table<TransferItem>& TransferItem::JsonTable() {
  using I = TransferItem;
  static const json::Table<I> t("Item", {
      Field("id", &I::ID),
      Field("name", &I::Name),
      Field("peer", &I::Peer),
      Field("peer_ip", &I::PeerIP),
      Field("direction", &I::Direction),
      Field("done", &I::Done),
      Field("total", &I::Total),
      Field("status", &I::Status),
      Field("error", &I::Error, kOmitEmpty),
  });
  return t;
}

}  // namespace quenby
