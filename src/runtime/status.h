// The status record of /api/status and the views it is built from.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "control/records.h"
#include "runtime/transfer.h"

namespace quenby {

struct fnosPeer {
  std::string Name;
  std::string VirtualIP;
  std::string Status;  // "在线", "离线" or "已加入"
  bool Online = false;
  std::string Endpoint;

  static const json::Table<fnosPeer>& JsonTable();
};

struct panelDevice {
  std::string ID;
  std::string Name;
  std::string VirtualIP;
  std::string Account;
  std::string Status;
  std::string Seen;
  bool Online = false;
  bool Self = false;
  bool ExitNode = false;
  std::string Routes;

  static const json::Table<panelDevice>& JsonTable();
};

struct fnosStatus {
  std::string Product = "Doravel";
  std::string ControlURL;
  bool LoggedIn = false;
  std::string Username;
  std::string DeviceName;
  std::string VirtualIP;
  bool Tunnel = false;
  std::string Message;
  std::string NetworkName;
  std::string NetworkRole;
  bool NetworkPersonal = false;
  std::string InviteCode;
  std::optional<std::vector<fnosPeer>> Peers;  // always present: [] when empty
  std::string Version;
  std::string Phase;
  int Online = 0;
  int Total = 0;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  bool MagicDNS = false;
  std::string DNSAddr;
  std::string DNSNote;
  bool ProvideExit = false;
  std::string UseExit;
  std::vector<std::string> Advertise;
  bool CanProvide = true;
  bool CanAdvertise = true;
  std::optional<std::vector<panelDevice>> Devices;  // always present: [] when empty
  std::vector<std::string> Logs;                    // null when empty
  std::string FileDrop = "可用";
  std::string ForwardNote;
  std::optional<std::vector<TransferItem>> Transfers;  // null without a service
  bool AutoReceive = false;
  std::string Inbox;

  static const json::Table<fnosStatus>& JsonTable();
};

inline constexpr char kForwardNote[] =
    "需要 root 和 iptables。会对 100.64.0.0/24 做源地址转换，并打开 IPv4 转发。"
    "去控制面和对方 WireGuard 端口的流量仍走原来的网关。";

std::string inboxPath(const std::string& dir);

// "已连接", "连接中" or "未连接".
std::string statusPhase(const std::string& user, bool tun, const std::string& msg);

// Owner text: "显示名（账号）", the display name, or the account.
std::string peerAccount(const Peer& peer);

// The peers as the panel lists them, without those lacking an address and
// the one with this device's own address.
std::vector<fnosPeer> fnosPeerViews(const std::vector<Peer>& peers, const std::string& ownIP,
                                    std::chrono::system_clock::time_point now);

// This machine (when it has a name or address) and every peer, online rows
// first. "seen" is in the host's local time zone.
std::vector<panelDevice> deviceRows(const std::string& name, const std::string& ip,
                                    const std::string& user, bool tun,
                                    const std::vector<Peer>& peers,
                                    std::chrono::system_clock::time_point now);

class TransferService;
// The service's items; none without a service.
std::optional<std::vector<TransferItem>> transferItems(const TransferService* service);

}  // namespace quenby
