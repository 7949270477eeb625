/*
 * Implements Netlink over a libnl NETLINK_ROUTE socket. Each request runs through Call, which
 * clears lastErrno_; the socket's error callback OnError records the kernel's errno from an error
 * reply. Failure then prefers that errno over libnl's own return code mapped by NlToErrno, so
 * callers can match EEXIST or ENODEV. libnl objects live in unique_ptrs whose deleter calls the
 * matching put or free function, and ToNl and FromNl convert between IPAddr and nl_addr.
 * OpenNetlink builds the client and connects it; no other method is usable before that succeeds.
 */
#include "tunnel/netlink.h"

#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>

#include <cerrno>
#include <cstring>

namespace quenby::tunnel {

namespace {

// The null check lets an empty pointer, such as a failed allocation, be destroyed without calling
// libnl.
template <class T, void (*Free)(T*)>
struct NlDeleter {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};
using LinkPtr = std::unique_ptr<rtnl_link, NlDeleter<rtnl_link, rtnl_link_put>>;
using AddrPtr = std::unique_ptr<rtnl_addr, NlDeleter<rtnl_addr, rtnl_addr_put>>;
using RoutePtr = std::unique_ptr<rtnl_route, NlDeleter<rtnl_route, rtnl_route_put>>;
using CachePtr = std::unique_ptr<nl_cache, NlDeleter<nl_cache, nl_cache_free>>;
using NlAddrPtr = std::unique_ptr<nl_addr, NlDeleter<nl_addr, nl_addr_put>>;

// Any family other than 4, including 0, is treated as IPv6.
int AfOf(const IPAddr& ip) { return ip.family == 4 ? AF_INET : AF_INET6; }

// Copies Size() bytes, 4 for IPv4, and returns null when allocation fails; callers check for that.
NlAddrPtr ToNl(const IPAddr& ip, int bits) {
  NlAddrPtr a(nl_addr_build(AfOf(ip), ip.bytes.data(), ip.Size()));
  if (a) nl_addr_set_prefixlen(a.get(), bits);
  return a;
}

std::optional<IPAddr> FromNl(nl_addr* a) {
  if (a == nullptr) return std::nullopt;
  unsigned len = nl_addr_get_len(a);
  int fam = nl_addr_get_family(a);
  // Rejects a length that does not fit the family, such as a zero-length destination; Routes4 then
  // leaves dst empty, meaning a default route.
  if (!((fam == AF_INET && len == 4) || (fam == AF_INET6 && len == 16))) return std::nullopt;
  IPAddr ip;
  ip.family = fam == AF_INET ? 4 : 6;
  std::memcpy(ip.bytes.data(), nl_addr_get_binary_addr(a), len);
  return ip;
}

// Maps libnl's own codes back to errno when the kernel's errno was not seen
// (a failure inside libnl itself).
int NlToErrno(int nlerr) {
  // Negative codes are made positive first, and any code not listed becomes EIO.
  switch (nlerr < 0 ? -nlerr : nlerr) {
    case NLE_EXIST: return EEXIST;
    case NLE_OBJ_NOTFOUND: return ENOENT;
    case NLE_NODEV: return ENODEV;
    case NLE_PERM: return EPERM;
    case NLE_NOACCESS: return EACCES;
    case NLE_NOMEM: return ENOMEM;
    case NLE_INVAL: return EINVAL;
    case NLE_BUSY: return EBUSY;
    case NLE_OPNOTSUPP: return EOPNOTSUPP;
    case NLE_AF_NOSUPPORT: return EAFNOSUPPORT;
    case NLE_RANGE: return ERANGE;
    default: return EIO;
  }
}

class LibnlClient final : public Netlink {
 public:
  LibnlClient() = default;
  ~LibnlClient() override {
    if (sk_ != nullptr) nl_socket_free(sk_);
  }

  Result<void> Open() {
    sk_ = nl_socket_alloc();
    if (sk_ == nullptr) return Fail(Error::FromErrno("netlink socket", ENOMEM));
    // The callback is installed before connecting and receives `this`; the client sits at one heap
    // address from OpenNetlink, so the pointer stays valid for the socket's life.
    nl_socket_modify_err_cb(sk_, NL_CB_CUSTOM, &LibnlClient::OnError, this);
    int rc = nl_connect(sk_, NETLINK_ROUTE);
    if (rc < 0) return Fail(Failure("netlink connect", rc));
    return Ok();
  }

  Result<Link> LinkByName(const std::string& name) override {
    rtnl_link* raw = nullptr;
    // Index 0 makes libnl look the link up by name. The returned object is owned before rc is
    // checked, so it is released on failure too.
    int rc = Call([&] { return rtnl_link_get_kernel(sk_, 0, name.c_str(), &raw); });
    LinkPtr link(raw);
    if (rc < 0) {
      Error e = Failure("link " + name, rc);
      // ENOENT is folded into ENODEV so that linkNotFound recognises both outcomes.
      if (e.errnum() == ENODEV || e.errnum() == ENOENT) {
        return Fail(Error("link " + name + " not found", ENODEV));
      }
      return Fail(e);
    }
    return ToLink(link.get());
  }

  Result<Link> LinkByIndex(int index) override {
    rtnl_link* raw = nullptr;
    int rc = Call([&] { return rtnl_link_get_kernel(sk_, index, nullptr, &raw); });
    LinkPtr link(raw);
    if (rc < 0) {
      Error e = Failure(Format("link index %d", index), rc);
      if (e.errnum() == ENODEV || e.errnum() == ENOENT) {
        return Fail(Error(Format("link index %d not found", index), ENODEV));
      }
      return Fail(e);
    }
    return ToLink(link.get());
  }

  Result<void> AddLink(const std::string& name, const std::string& kind) override {
    LinkPtr link(rtnl_link_alloc());
    if (!link) return Fail(Error::FromErrno("add link", ENOMEM));
    rtnl_link_set_name(link.get(), name.c_str());
    if (int rc = rtnl_link_set_type(link.get(), kind.c_str()); rc < 0) {
      return Fail(Failure("add link " + name, rc));
    }
    // NLM_F_EXCL makes an existing name fail with EEXIST instead of changing that link.
    int rc = Call([&] { return rtnl_link_add(sk_, link.get(), NLM_F_CREATE | NLM_F_EXCL); });
    if (rc < 0) return Fail(Failure("add link " + name, rc));
    return Ok();
  }

  Result<void> DeleteLink(const Link& l) override {
    LinkPtr link(rtnl_link_alloc());
    if (!link) return Fail(Error::FromErrno("delete link", ENOMEM));
    // The kernel identifies the link by index alone; l.name only appears in the error text.
    rtnl_link_set_ifindex(link.get(), l.index);
    int rc = Call([&] { return rtnl_link_delete(sk_, link.get()); });
    if (rc < 0) return Fail(Failure("delete link " + l.name, rc));
    return Ok();
  }

  Result<std::vector<IPPrefix>> Addrs4(const Link& l) override {
    nl_cache* raw = nullptr;
    // The cache holds the addresses of every link and family, so the loop filters by index and
    // AF_INET; addresses FromNl cannot convert are skipped.
    int rc = Call([&] { return rtnl_addr_alloc_cache(sk_, &raw); });
    CachePtr cache(raw);
    if (rc < 0) return Fail(Failure("list addresses", rc));
    std::vector<IPPrefix> out;
    for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
      auto* a = reinterpret_cast<rtnl_addr*>(o);
      if (rtnl_addr_get_ifindex(a) != l.index || rtnl_addr_get_family(a) != AF_INET) continue;
      if (auto ip = FromNl(rtnl_addr_get_local(a))) {
        out.push_back(IPPrefix{*ip, rtnl_addr_get_prefixlen(a)});
      }
    }
    return out;
  }

  Result<void> ReplaceAddr(const Link& l, const IPPrefix& p) override {
    AddrPtr addr(rtnl_addr_alloc());
    NlAddrPtr local = ToNl(p.addr, p.bits);
    if (!addr || !local) return Fail(Error::FromErrno("set address", ENOMEM));
    rtnl_addr_set_ifindex(addr.get(), l.index);
    rtnl_addr_set_family(addr.get(), AfOf(p.addr));
    rtnl_addr_set_local(addr.get(), local.get());
    rtnl_addr_set_prefixlen(addr.get(), p.bits);
    // NLM_F_REPLACE overwrites a matching address instead of failing with EEXIST.
    int rc = Call([&] { return rtnl_addr_add(sk_, addr.get(), NLM_F_REPLACE); });
    if (rc < 0) return Fail(Failure("address " + p.String(), rc));
    return Ok();
  }

  Result<void> SetUp(const Link& l) override {
    LinkPtr orig(rtnl_link_alloc());
    LinkPtr change(rtnl_link_alloc());
    if (!orig || !change) return Fail(Error::FromErrno("link up", ENOMEM));
    rtnl_link_set_ifindex(orig.get(), l.index);
    // orig selects the link by index, and change carries only IFF_UP to set.
    rtnl_link_set_flags(change.get(), IFF_UP);
    int rc = Call([&] { return rtnl_link_change(sk_, orig.get(), change.get(), 0); });
    if (rc < 0) return Fail(Failure("link " + l.name + " up", rc));
    return Ok();
  }

  Result<std::vector<Route>> Routes4() override {
    nl_cache* raw = nullptr;
    int rc = Call([&] { return rtnl_route_alloc_cache(sk_, AF_INET, 0, &raw); });
    CachePtr cache(raw);
    if (rc < 0) return Fail(Failure("list routes", rc));
    std::vector<Route> out;
    for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
      auto* r = reinterpret_cast<rtnl_route*>(o);
      // Routes from other tables, such as local or policy tables, are skipped.
      if (rtnl_route_get_table(r) != RT_TABLE_MAIN) continue;
      Route route;
      route.scope = rtnl_route_get_scope(r);
      nl_addr* dst = rtnl_route_get_dst(r);
      if (auto ip = FromNl(dst)) route.dst = IPPrefix{*ip, static_cast<int>(nl_addr_get_prefixlen(dst))};
      // A multipath route has no single gateway; it counts as having none.
      if (rtnl_route_get_nnexthops(r) == 1) {
        rtnl_nexthop* nh = rtnl_route_nexthop_n(r, 0);
        // A route with zero or several nexthops keeps oif 0 and no gateway.
        route.oif = rtnl_route_nh_get_ifindex(nh);
        route.gateway = FromNl(rtnl_route_nh_get_gateway(nh));
      }
      out.push_back(std::move(route));
    }
    return out;
  }

  Result<void> ReplaceRoute(const Route& r) override {
    auto route = Build(r);
    if (!route) return Fail(route.error());
    int rc = Call([&] { return rtnl_route_add(sk_, route->get(), NLM_F_REPLACE); });
    if (rc < 0) return Fail(Failure("route " + Describe(r), rc));
    return Ok();
  }

  Result<void> DeleteRoute(const Route& r) override {
    auto route = Build(r);
    if (!route) return Fail(route.error());
    // Protocol unset: whoever wrote the route, the destination and link name it.
    rtnl_route_set_protocol(route->get(), RTPROT_UNSPEC);
    int rc = Call([&] { return rtnl_route_delete(sk_, route->get(), 0); });
    if (rc < 0) return Fail(Failure("delete route " + Describe(r), rc));
    return Ok();
  }

 private:
  static int OnError(sockaddr_nl*, nlmsgerr* err, void* arg) {
    // The kernel's error field is negative, so it is stored negated as a positive errno. NL_STOP
    // ends reply processing so the call returns its error.
    static_cast<LibnlClient*>(arg)->lastErrno_ = -err->error;
    return NL_STOP;
  }

  template <class F>
  int Call(F&& f) {
    // Clearing first keeps a previous call's errno from being blamed on this one.
    lastErrno_ = 0;
    return f();
  }

  // The kernel's errno when it sent one, else libnl's code mapped to errno.
  Error Failure(const std::string& what, int nlerr) const {
    int e = lastErrno_ != 0 ? lastErrno_ : NlToErrno(nlerr);
    return Error::FromErrno(what, e);
  }

  static Result<Link> ToLink(rtnl_link* link) {
    Link out;
    out.index = rtnl_link_get_ifindex(link);
    const char* name = rtnl_link_get_name(link);
    out.name = name != nullptr ? name : "";
    return out;
  }

  static std::string Describe(const Route& r) {
    std::string s = r.dst ? r.dst->String() : "default";
    if (r.gateway) s += " via " + r.gateway->String();
    return s;
  }

  static Result<RoutePtr> Build(const Route& r) {
    RoutePtr route(rtnl_route_alloc());
    rtnl_nexthop* nh = rtnl_route_nh_alloc();
    if (!route || nh == nullptr) {
      if (nh != nullptr) rtnl_route_nh_free(nh);
      return Fail(Error::FromErrno("route", ENOMEM));
    }
    IPPrefix dst = r.dst.value_or(IPPrefix{IPAddr{.family = 4}, 0});
    NlAddrPtr d = ToNl(dst.addr, dst.bits);
    if (!d) {
      rtnl_route_nh_free(nh);
      return Fail(Error::FromErrno("route", ENOMEM));
    }
    rtnl_route_set_family(route.get(), AfOf(dst.addr));
    rtnl_route_set_dst(route.get(), d.get());
    rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
    rtnl_route_set_scope(route.get(), static_cast<uint8_t>(r.scope));
    rtnl_route_nh_set_ifindex(nh, r.oif);
    if (r.gateway) {
      // The gateway is sent as a full-length host address, /32 or /128; gw's own reference is
      // dropped at the end of the block.
      NlAddrPtr gw = ToNl(*r.gateway, r.gateway->family == 4 ? 32 : 128);
      rtnl_route_nh_set_gateway(nh, gw.get());  // takes its own reference
    }
    rtnl_route_add_nexthop(route.get(), nh);  // the route owns nh from here
    return route;
  }

  nl_sock* sk_ = nullptr;
  int lastErrno_ = 0;
};

}  // namespace

Result<std::unique_ptr<Netlink>> OpenNetlink() {
  // The socket is released by the destructor if Open fails, since the client is owned from
  // creation.
  auto client = std::make_unique<LibnlClient>();
  if (auto r = client->Open(); !r) return Fail(r.error());
  return std::unique_ptr<Netlink>(std::move(client));
}

bool linkNotFound(const Error& err) {
  // Matches any error that Find locates with ENODEV, which covers wrapped lookup failures. Another
  // operation failing with ENODEV would also match.
  return err.Find([](const Error& e) { return e.errnum() == ENODEV; }) != nullptr;
}

}  // namespace quenby::tunnel
