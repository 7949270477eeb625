/*
 * Tests of the kernel WireGuard code that need no kernel. peerConfig turns a Peer into binary form
 * using a resolver passed in, wrapPerm adds hints to permission errors, and encodeSetDevice builds
 * the netlink messages. Fake answers lookups from a fixed table. Decode parses the encoded bytes
 * back with libnl, so the tests assert on attribute values rather than on raw layout.
 */
#include "tunnel/kernel.h"

#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <cstring>

#include "peers.h"

namespace quenby {
namespace {

constexpr const char* kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
constexpr const char* kKey31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";

using testing::MakePeer;

// Resolves only three fixed host:port strings to numeric host:port text. Every other input fails
// with a lookup error, and that text ends up inside the peerConfig error.
tunnel::UDPResolver Fake() {
  return [](std::string_view hp) -> Result<std::string> {
    if (hp == "nas.example:51820") return std::string("198.51.100.7:51820");
    if (hp == "[2001:db8::9]:7") return std::string("[2001:db8::9]:7");
    if (hp == "203.0.113.5:51820") return std::string("203.0.113.5:51820");
    return Fail("lookup " + std::string(hp) + ": no such host");
  };
}

TEST(KernelPeerConfig, FillsKeyAddressKeepaliveAndEndpoint) {
  auto pc =
      tunnel::peerConfig(MakePeer("", "nas", kKey1, "100.64.0.3", {"nas.example:51820"}), Fake());
  ASSERT_TRUE(pc) << pc.error().text();
  // Both ends of the decoded key are checked, so a short or shifted decode would show.
  EXPECT_EQ(pc->publicKey[0], 1);
  EXPECT_EQ(pc->publicKey[31], 1);
  EXPECT_EQ(pc->allowedIP.String(), "100.64.0.3/32");
  EXPECT_EQ(pc->keepalive, 25);
  ASSERT_TRUE(pc->endpoint);
  // endpoint holds a sockaddr_in6-typed value (its sin6_family is read further on), so an IPv4
  // result is viewed through sockaddr_in.
  const auto* in = reinterpret_cast<const sockaddr_in*>(&*pc->endpoint);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(ntohs(in->sin_port), 51820);
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0xC6336407u);  // 198.51.100.7

  // The second endpoint would fail lookup, yet the call succeeds, because only the first endpoint
  // is resolved.
  pc = tunnel::peerConfig(MakePeer("", "v6", kKey1, "100.64.0.4", {"[2001:db8::9]:7", "x:1"}),
                          Fake());
  ASSERT_TRUE(pc) << pc.error().text();
  ASSERT_TRUE(pc->endpoint);
  EXPECT_EQ(pc->endpoint->sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(pc->endpoint->sin6_port), 7);

  // An empty first endpoint gives no endpoint at all, even though the second one resolves.
  pc = tunnel::peerConfig(MakePeer("", "none", kKey1, "100.64.0.5", {"", "203.0.113.5:51820"}),
                          Fake());
  ASSERT_TRUE(pc) << pc.error().text();
  EXPECT_FALSE(pc->endpoint);
}

TEST(KernelPeerConfig, Failures) {
  struct Case {
    Peer peer;
    const char* want;
  } cases[] = {
      {MakePeer("", "a", "", "100.64.0.3"), "key must be 32 bytes, got 0"},
      {MakePeer("", "a", std::string(" ") + kKey1, "100.64.0.3"),
       "illegal base64 data at input byte 0"},
      {MakePeer("", "a", kKey31, "100.64.0.3"), "key must be 32 bytes, got 31"},
      {MakePeer("", "a", kKey1, ""), "invalid CIDR address: /32"},
      {MakePeer("", "a", kKey1, "100.64.0.3/24"), "invalid CIDR address: 100.64.0.3/24/32"},
      {MakePeer("", "a", kKey1, "100.64.0.3", {"gone.example:1"}),
       "endpoint gone.example:1: lookup gone.example:1: no such host"},
  };
  for (const auto& c : cases) {
    auto pc = tunnel::peerConfig(c.peer, Fake());
    ASSERT_FALSE(pc) << c.want;
    // Errors carry only the inner reason, with no peer name. The VirtualIP rows show that
    // peerConfig appends "/32" itself, so an empty IP or one that already has a prefix yields an
    // invalid CIDR.
    EXPECT_EQ(pc.error().text(), c.want);
  }
}

TEST(WrapPerm, AddsHintsOnlyToPermissionFailures) {
  // Builds a two-level error: the outer text wraps the inner one through %w, and the inner one
  // keeps EPERM.
  Error denied = Error::Wrap("configure %s: %w", Error::FromErrno("set device", EPERM), "tarvik0");
  Error wrapped = wrapPerm(denied);
  EXPECT_EQ(wrapped.text(),
            "configure tarvik0: set device: Operation not permitted\n"
            "提示: 需要 root 或 CAP_NET_ADMIN，并加载内核模块: sudo modprobe wireguard\n"
            "也可使用: tarvik up --dry-run 只生成 wg-quick 配置");
  // The errno stays reachable through the added wrapping layer.
  EXPECT_TRUE(wrapped.HasErrno(EPERM));
  // Plain text with no errno also gets hints when it says "permission denied". The hint starts at
  // offset 30, which is the length of the original message.
  EXPECT_EQ(wrapPerm(Error("open /dev/x: permission denied")).text().find("\n提示: "), 30u);
  // A phrase with different capitalization is still wrapped, and the original error is kept as
  // cause().
  EXPECT_EQ(wrapPerm(Error("something Operation Not Permitted")).cause()->text(),
            "something Operation Not Permitted");
  Error other = Error::FromErrno("set device", EOPNOTSUPP);
  EXPECT_EQ(wrapPerm(other).text(), other.text());
  // Other errors come back as they were, with no wrapping layer.
  EXPECT_EQ(wrapPerm(other).cause(), nullptr);
}

// Parses one encoded message into its device attributes and peers.
struct Decoded {
  uint16_t type = 0, flags = 0;
  uint8_t cmd = 0, version = 0;
  std::string ifname;
  std::string privateKey;
  // -1 marks an attribute that was absent from the message, so tests can tell absent from zero.
  int port = -1;
  int deviceFlags = -1;
  struct P {
    std::string key;
    uint32_t flags = 0;
    int keepalive = -1;
    std::string endpoint;  // raw sockaddr bytes
    int family = 0;
    std::string ip;
    int mask = -1;
    // Counts the allowed-IP entries; family, ip and mask hold the last entry seen.
    int allowedCount = 0;
  };
  std::vector<P> peers;
};

// The bytes an attribute carries.
std::string Payload(const nlattr* a) {
  // nla_len is the payload length, so binary keys and sockaddrs keep their embedded zero bytes.
  return std::string(static_cast<const char*>(nla_data(a)), nla_len(a));
}

Decoded Decode(const std::string& bytes) {
  // Copies into uint32_t storage so the netlink headers are 4-byte aligned. The size rounds up;
  // for example, 45 bytes take 12 words.
  std::vector<uint32_t> buf((bytes.size() + 3) / 4);
  std::memcpy(buf.data(), bytes.data(), bytes.size());
  auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
  Decoded d;
  d.type = h->nlmsg_type;
  d.flags = h->nlmsg_flags;
  auto* g = static_cast<genlmsghdr*>(nlmsg_data(h));
  d.cmd = g->cmd;
  d.version = g->version;
  nlattr* tb[WGDEVICE_A_MAX + 1];
  // With hdrlen 0, no family-specific header follows the generic one. Absent attributes leave null
  // slots, which the checks below rely on.
  EXPECT_EQ(genlmsg_parse(h, 0, tb, WGDEVICE_A_MAX, nullptr), 0);
  if (tb[WGDEVICE_A_IFNAME]) d.ifname = nla_get_string(tb[WGDEVICE_A_IFNAME]);
  if (tb[WGDEVICE_A_PRIVATE_KEY]) d.privateKey = Payload(tb[WGDEVICE_A_PRIVATE_KEY]);
  if (tb[WGDEVICE_A_LISTEN_PORT]) d.port = nla_get_u16(tb[WGDEVICE_A_LISTEN_PORT]);
  if (tb[WGDEVICE_A_FLAGS]) d.deviceFlags = static_cast<int>(nla_get_u32(tb[WGDEVICE_A_FLAGS]));
  if (tb[WGDEVICE_A_PEERS]) {
    nlattr* peer;
    int rem;
    nla_for_each_nested(peer, tb[WGDEVICE_A_PEERS], rem) {
      nlattr* pa[WGPEER_A_MAX + 1];
      EXPECT_EQ(nla_parse_nested(pa, WGPEER_A_MAX, peer, nullptr), 0);
      Decoded::P p;
      if (pa[WGPEER_A_PUBLIC_KEY]) p.key = Payload(pa[WGPEER_A_PUBLIC_KEY]);
      if (pa[WGPEER_A_FLAGS]) p.flags = nla_get_u32(pa[WGPEER_A_FLAGS]);
      if (pa[WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL]) {
        p.keepalive = nla_get_u16(pa[WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL]);
      }
      if (pa[WGPEER_A_ENDPOINT]) p.endpoint = Payload(pa[WGPEER_A_ENDPOINT]);
      if (pa[WGPEER_A_ALLOWEDIPS]) {
        nlattr* ip;
        int rem2;
        nla_for_each_nested(ip, pa[WGPEER_A_ALLOWEDIPS], rem2) {
          nlattr* ia[WGALLOWEDIP_A_MAX + 1];
          EXPECT_EQ(nla_parse_nested(ia, WGALLOWEDIP_A_MAX, ip, nullptr), 0);
          ++p.allowedCount;
          p.family = nla_get_u16(ia[WGALLOWEDIP_A_FAMILY]);
          p.ip = Payload(ia[WGALLOWEDIP_A_IPADDR]);
          p.mask = nla_get_u8(ia[WGALLOWEDIP_A_CIDR_MASK]);
        }
      }
      d.peers.push_back(std::move(p));
    }
  }
  return d;
}

TEST(KernelSetDevice, OneMessageCarriesDeviceAndPeers) {
  tunnel::DeviceConfig dc;
  dc.privateKey.fill(0xab);
  dc.listenPort = 51820;
  auto a =
      tunnel::peerConfig(MakePeer("", "a", kKey1, "100.64.0.3", {"nas.example:51820"}), Fake());
  auto b = tunnel::peerConfig(MakePeer("", "b", kKey1, "100.64.0.4", {"[2001:db8::9]:7"}), Fake());
  auto c = tunnel::peerConfig(MakePeer("", "c", kKey1, "100.64.0.5"), Fake());
  ASSERT_TRUE(a && b && c);
  dc.peers = {*a, *b, *c};
  // 0x1d is simply the family id to stamp into nlmsg_type, and it is compared against that field
  // below.
  auto msgs = tunnel::encodeSetDevice(0x1d, "tarvik0", dc);
  ASSERT_EQ(msgs.size(), 1u);
  Decoded d = Decode(msgs[0]);
  EXPECT_EQ(d.type, 0x1d);
  // Each message is a request that asks for an acknowledgement.
  EXPECT_EQ(d.flags & (NLM_F_REQUEST | NLM_F_ACK), NLM_F_REQUEST | NLM_F_ACK);
  EXPECT_EQ(d.cmd, WG_CMD_SET_DEVICE);
  EXPECT_EQ(d.version, WG_GENL_VERSION);
  EXPECT_EQ(d.ifname, "tarvik0");
  EXPECT_EQ(d.privateKey, std::string(32, '\xab'));
  EXPECT_EQ(d.port, 51820);
  EXPECT_EQ(d.deviceFlags, WGDEVICE_F_REPLACE_PEERS);
  ASSERT_EQ(d.peers.size(), 3u);
  for (const auto& p : d.peers) {
    EXPECT_EQ(p.key, std::string(32, '\x01'));
    // Every peer replaces its allowed IPs and carries exactly one /32 IPv4 entry.
    EXPECT_EQ(p.flags, static_cast<uint32_t>(WGPEER_F_REPLACE_ALLOWEDIPS));
    EXPECT_EQ(p.keepalive, 25);
    EXPECT_EQ(p.allowedCount, 1);
    EXPECT_EQ(p.family, AF_INET);
    EXPECT_EQ(p.mask, 32);
  }
  EXPECT_EQ(d.peers[0].ip, std::string("\x64\x40\x00\x03", 4));
  EXPECT_EQ(d.peers[2].ip, std::string("\x64\x40\x00\x05", 4));
  ASSERT_EQ(d.peers[0].endpoint.size(), sizeof(sockaddr_in));
  sockaddr_in in{};
  std::memcpy(&in, d.peers[0].endpoint.data(), sizeof in);
  EXPECT_EQ(in.sin_family, AF_INET);
  EXPECT_EQ(ntohs(in.sin_port), 51820);
  EXPECT_EQ(d.peers[1].endpoint.size(), sizeof(sockaddr_in6));
  // The endpoint attribute is the raw sockaddr, so IPv4 and IPv6 sizes differ, and a peer without
  // an endpoint sends no such attribute.
  EXPECT_TRUE(d.peers[2].endpoint.empty());
}

TEST(KernelSetDevice, ManyPeersSpanMessagesAndReplaceOnlyInTheFirst) {
  tunnel::DeviceConfig dc;
  dc.listenPort = 1;
  // 150 peers do not fit in one message, which forces the encoder to split.
  for (int i = 0; i < 150; ++i) {
    auto p = tunnel::peerConfig(MakePeer("", "p", kKey1, "100.64.1." + std::to_string(i)), Fake());
    ASSERT_TRUE(p);
    dc.peers.push_back(*p);
  }
  auto msgs = tunnel::encodeSetDevice(0x1d, "tarvik0", dc);
  ASSERT_GT(msgs.size(), 1u);
  std::vector<std::string> ips;
  for (size_t i = 0; i < msgs.size(); ++i) {
    Decoded d = Decode(msgs[i]);
    EXPECT_EQ(d.ifname, "tarvik0");
    // Only the first message carries the replace flag and the private key; later messages add
    // peers to the same device, named by ifname.
    EXPECT_EQ(d.deviceFlags, i == 0 ? WGDEVICE_F_REPLACE_PEERS : -1);
    EXPECT_EQ(!d.privateKey.empty(), i == 0);
    for (const auto& p : d.peers) ips.push_back(p.ip);
  }
  ASSERT_EQ(ips.size(), 150u);
  // The last address byte equals the index, so peers keep their order across messages; indexes up
  // to 149 fit in the byte.
  for (int i = 0; i < 150; ++i) EXPECT_EQ(static_cast<uint8_t>(ips[i][3]), i);

  dc.peers.clear();
  // With no peers the encoder still produces exactly one message, and it carries no peers.
  msgs = tunnel::encodeSetDevice(0x1d, "tarvik0", dc);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(Decode(msgs[0]).peers.empty());
}

}  // namespace
}  // namespace quenby
