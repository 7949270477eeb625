/*
 * Applies and removes a tunnel on the kernel's WireGuard driver. Apply first builds a DeviceConfig
 * from the InterfaceConfig (decoded keys, /32 allowed IPs, resolved endpoints) and ensures the
 * link exists. It then sends the configuration over generic netlink through GenlClient, and only
 * afterwards sets the address and brings the link up. encodeSetDevice exposes the same message
 * bytes without a socket.
 */
#include "tunnel/kernel.h"

#include <linux/wireguard.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <cerrno>
#include <cstring>

#include "tunnel/uapi.h"
#include "tunnel/userspace.h"

namespace quenby {

namespace {

// %w receives the wrapped error; the hint follows on its own lines.
constexpr const char* kPermHint =
    "%w\n提示: 需要 root 或 CAP_NET_ADMIN，并加载内核模块: sudo modprobe wireguard\n"
    "也可使用: tarvik up --dry-run 只生成 wg-quick 配置";

// Peers per message: each takes about 130 bytes, well inside the buffer.
constexpr size_t kPeersPerMessage = 64;
// 64 peers at about 130 bytes each is roughly 8.3 KB, so 32 KiB leaves ample room for the header
// and the device attributes.
constexpr size_t kMessageSize = 32768;

Result<tunnel::Key> DecodeKey(std::string_view b64) {
  auto bytes = decodeKey(b64);
  if (!bytes) return Fail(bytes.error());
  tunnel::Key key;
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

// Turns a numeric "addr:port" into a socket address.
std::optional<sockaddr_in6> ToSockaddr(const std::string& hostport) {
  auto hp = tunnel::SplitHostPort(hostport);
  if (!hp) return std::nullopt;
  auto ip = tunnel::ParseIP(hp->host);
  if (!ip) return std::nullopt;
  unsigned long port = std::strtoul(hp->port.c_str(), nullptr, 10);
  if (port > 65535) return std::nullopt;
  sockaddr_in6 out{};
  // Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so it is sent as AF_INET.
  tunnel::IPAddr v = ip->Unmap();
  if (v.Is4()) {
    // The IPv4 form is written into the larger sockaddr_in6 storage. The family field marks the
    // layout, and BuildSetDevice sends only sizeof(sockaddr_in) in that case.
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in->sin_addr, v.bytes.data(), 4);
  } else {
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&out.sin6_addr, v.bytes.data(), 16);
    if (!v.zone.empty()) out.sin6_scope_id = static_cast<uint32_t>(std::strtoul(v.zone.c_str(), nullptr, 10));
  }
  return out;
}

}  // namespace

Error wrapPerm(const Error& err) {
  // Other errors pass through unchanged, so the hint appears only on permission failures.
  if (!isPermissionError(err)) return err;
  return Error::Wrap(kPermHint, err);
}

namespace tunnel {

Result<void> ensureWGLink(Netlink& nl, const std::string& name) {
  // An existing link of that name is reused as it is. Only when the lookup fails is a wireguard
  // link added.
  if (nl.LinkByName(name)) return Ok();
  if (auto r = nl.AddLink(name, "wireguard"); !r) {
    return Fail(Error::Wrap("create interface %s: %w", r.error(), name));
  }
  return Ok();
}

Result<PeerConfig> peerConfig(const Peer& peer, const UDPResolver& resolve) {
  auto key = DecodeKey(peer.PublicKey);
  if (!key) return Fail(key.error());
  auto allowed = ParseCIDR(peer.VirtualIP + "/32");
  if (!allowed) return Fail(allowed.error());
  PeerConfig pc;
  pc.publicKey = *key;
  pc.allowedIP = *allowed;
  pc.keepalive = kPersistentKeepalive;
  // Only the first endpoint is used, and an empty one means the peer gets no endpoint.
  if (!peer.Endpoints.empty() && !peer.Endpoints.front().empty()) {
    const std::string& ep = peer.Endpoints.front();
    // The resolved result must be a numeric address:port; otherwise the peer fails with "unusable
    // address".
    auto resolved = resolve(ep);
    if (!resolved) return Fail(Error::Wrap("endpoint %s: %w", resolved.error(), ep));
    auto sa = ToSockaddr(*resolved);
    if (!sa) return Fail(Error::Wrap("endpoint %s: %w", Error("unusable address " + *resolved), ep));
    pc.endpoint = *sa;
  }
  return pc;
}

namespace {

struct MsgDeleter {
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};
using MsgPtr = std::unique_ptr<nl_msg, MsgDeleter>;

// Builds the messages; every attribute fits by construction (bounded peers
// per message), so a failed put means a broken invariant and yields none.
std::vector<MsgPtr> BuildSetDevice(int family, const std::string& name, const DeviceConfig& cfg) {
  std::vector<MsgPtr> out;
  size_t next = 0;
  // The do/while yields one message even for zero peers. The key, port and REPLACE_PEERS are
  // therefore still sent, and an empty list clears the device's peers.
  do {
    MsgPtr msg(nlmsg_alloc_size(kMessageSize));
    if (!msg) return {};
    if (genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_REQUEST | NLM_F_ACK,
                    WG_CMD_SET_DEVICE, WG_GENL_VERSION) == nullptr) {
      return {};
    }
    int rc = nla_put_string(msg.get(), WGDEVICE_A_IFNAME, name.c_str());
    // Only the first message carries the device attributes and REPLACE_PEERS; later ones append.
    // So 130 peers go out as 64, 64 and 2, without the later batches wiping the first.
    if (out.empty()) {
      rc |= nla_put(msg.get(), WGDEVICE_A_PRIVATE_KEY, WG_KEY_LEN, cfg.privateKey.data());
      rc |= nla_put_u16(msg.get(), WGDEVICE_A_LISTEN_PORT, static_cast<uint16_t>(cfg.listenPort));
      rc |= nla_put_u32(msg.get(), WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
    }
    nlattr* peers = nla_nest_start(msg.get(), WGDEVICE_A_PEERS);
    if (peers == nullptr) return {};
    size_t end = std::min(cfg.peers.size(), next + kPeersPerMessage);
    for (; next < end; ++next) {
      const PeerConfig& p = cfg.peers[next];
      nlattr* peer = nla_nest_start(msg.get(), 0);
      if (peer == nullptr) return {};
      rc |= nla_put(msg.get(), WGPEER_A_PUBLIC_KEY, WG_KEY_LEN, p.publicKey.data());
      rc |= nla_put_u32(msg.get(), WGPEER_A_FLAGS, WGPEER_F_REPLACE_ALLOWEDIPS);
      rc |= nla_put_u16(msg.get(), WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                        static_cast<uint16_t>(p.keepalive));
      if (p.endpoint) {
        size_t len = p.endpoint->sin6_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        rc |= nla_put(msg.get(), WGPEER_A_ENDPOINT, static_cast<int>(len), &*p.endpoint);
      }
      nlattr* ips = nla_nest_start(msg.get(), WGPEER_A_ALLOWEDIPS);
      nlattr* ip = ips != nullptr ? nla_nest_start(msg.get(), 0) : nullptr;
      if (ip == nullptr) return {};
      bool v4 = p.allowedIP.addr.Is4();
      rc |= nla_put_u16(msg.get(), WGALLOWEDIP_A_FAMILY, v4 ? AF_INET : AF_INET6);
      rc |= nla_put(msg.get(), WGALLOWEDIP_A_IPADDR, v4 ? 4 : 16, p.allowedIP.addr.bytes.data());
      rc |= nla_put_u8(msg.get(), WGALLOWEDIP_A_CIDR_MASK, static_cast<uint8_t>(p.allowedIP.bits));
      nla_nest_end(msg.get(), ip);
      nla_nest_end(msg.get(), ips);
      nla_nest_end(msg.get(), peer);
    }
    nla_nest_end(msg.get(), peers);
    // Put failures are OR-ed into rc, and any nonzero value discards every message built so far.
    if (rc != 0) return {};
    out.push_back(std::move(msg));
  } while (next < cfg.peers.size());
  return out;
}

class GenlClient final : public WGClient {
 public:
  ~GenlClient() override {
    if (sk_ != nullptr) nl_socket_free(sk_);
  }

  Result<void> Open() {
    sk_ = nl_socket_alloc();
    if (sk_ == nullptr) return Fail(Error::FromErrno("netlink socket", ENOMEM));
    // The callback captures the kernel's errno from an error acknowledgement, so Failure can
    // report it instead of a generic libnl code.
    nl_socket_modify_err_cb(sk_, NL_CB_CUSTOM, &GenlClient::OnError, this);
    if (int rc = genl_connect(sk_); rc < 0) return Fail(Failure("generic netlink connect", rc));
    lastErrno_ = 0;
    family_ = genl_ctrl_resolve(sk_, WG_GENL_NAME);
    if (family_ < 0) return Fail(Failure("generic netlink family " WG_GENL_NAME, family_));
    return Ok();
  }

  Result<void> Configure(const std::string& name, const DeviceConfig& cfg) override {
    auto msgs = BuildSetDevice(family_, name, cfg);
    // BuildSetDevice reports every failure as an empty vector, which is mapped to EMSGSIZE here.
    if (msgs.empty()) return Fail(Error("building the configuration message failed", EMSGSIZE));
    for (auto& m : msgs) {
      // Reset before each message so an error from the previous send is not reported for this one.
      lastErrno_ = 0;
      // nl_send_sync frees the message.
      int rc = nl_send_sync(sk_, m.release());
      // A failure stops at this message. Earlier messages have already reached the kernel, and the
      // unsent ones are freed with the vector.
      if (rc < 0) return Fail(Failure("set device", rc));
    }
    return Ok();
  }

 private:
  static int OnError(sockaddr_nl*, nlmsgerr* err, void* arg) {
    static_cast<GenlClient*>(arg)->lastErrno_ = -err->error;
    return NL_STOP;
  }

  Error Failure(const std::string& what, int nlerr) const {
    // The kernel's errno takes precedence. Otherwise the libnl code, with its sign ignored, is
    // mapped to ENOENT, EPERM, EACCES or EIO.
    if (lastErrno_ != 0) return Error::FromErrno(what, lastErrno_);
    int code = nlerr < 0 ? -nlerr : nlerr;
    int e = code == NLE_OBJ_NOTFOUND ? ENOENT
            : code == NLE_PERM       ? EPERM
            : code == NLE_NOACCESS   ? EACCES
                                     : EIO;
    return Error(what + ": " + nl_geterror(nlerr), e);
  }

  nl_sock* sk_ = nullptr;
  int family_ = -1;
  int lastErrno_ = 0;
};

}  // namespace

std::vector<std::string> encodeSetDevice(int family, const std::string& name,
                                         const DeviceConfig& cfg) {
  std::vector<std::string> out;
  for (auto& m : BuildSetDevice(family, name, cfg)) {
    nlmsghdr* h = nlmsg_hdr(m.get());
    // Each message is copied out whole, header included, using nlmsg_len; a build failure yields
    // an empty list.
    out.emplace_back(reinterpret_cast<const char*>(h), h->nlmsg_len);
  }
  return out;
}

Result<std::unique_ptr<WGClient>> OpenWGClient() {
  auto c = std::make_unique<GenlClient>();
  if (auto r = c->Open(); !r) return Fail(r.error());
  return std::unique_ptr<WGClient>(std::move(c));
}

}  // namespace tunnel

Result<void> Apply(InterfaceConfig cfg) {
  std::string name = cfg.ifaceName();
  // The key is decoded before any netlink call, so a bad key changes nothing on the system.
  auto priv = DecodeKey(cfg.PrivateKey);
  if (!priv) return Fail(Error::Wrap("private key: %w", priv.error()));
  // For example, a ListenPort of 0 or -1 becomes 51820.
  int port = cfg.ListenPort < 1 ? kDefaultListenPort : cfg.ListenPort;

  auto nl = tunnel::OpenNetlink();
  if (!nl) return Fail(nl.error());
  if (auto r = tunnel::ensureWGLink(**nl, name); !r) return Fail(r.error());

  auto wg = tunnel::OpenWGClient();
  if (!wg) {
    return Fail(wrapPerm(
        Error::Wrap("wgnl open failed (need wireguard kernel module?): %w", wg.error())));
  }
  tunnel::DeviceConfig dc;
  dc.privateKey = *priv;
  dc.listenPort = port;
  // All peers are converted before Configure, so one bad key or endpoint fails the apply without
  // touching the device's peer set.
  for (const Peer& p : cfg.Peers) {
    auto pc = tunnel::peerConfig(p);
    if (!pc) return Fail(Error::Wrap("peer %s: %w", pc.error(), p.Name));
    dc.peers.push_back(*pc);
  }
  if (auto r = (*wg)->Configure(name, dc); !r) {
    return Fail(wrapPerm(Error::Wrap("configure %s: %w", r.error(), name)));
  }
  // The address is set and the link raised only after the keys and peers are in place.
  if (auto r = setAddressAndUp(**nl, name, cfg.Address); !r) return Fail(wrapPerm(r.error()));
  return Ok();
}

Result<void> Teardown(const std::string& requested) {
  std::string name = requested.empty() ? kDefaultInterface : requested;
  auto nl = tunnel::OpenNetlink();
  if (!nl) return Fail(wrapPerm(nl.error()));
  auto link = (*nl)->LinkByName(name);
  if (!link) {
    // A missing interface counts as success, so tearing down twice is harmless.
    if (tunnel::linkNotFound(link.error())) return Ok();
    return Fail(wrapPerm(link.error()));
  }
  if (auto r = (*nl)->DeleteLink(*link); !r) return Fail(wrapPerm(r.error()));
  return Ok();
}

}  // namespace quenby
