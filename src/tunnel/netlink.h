// The link, address and route operations the tunnel needs from rtnetlink.
// Failures carry the kernel's errno, so callers can tell "already exists"
// (EEXIST) and "no such link" (ENODEV) from the rest.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnel/netaddr.h"

namespace quenby::tunnel {

struct Link {
  int index = 0;
  std::string name;
};

struct Route {
  std::optional<IPPrefix> dst;  // none for a default route
  std::optional<IPAddr> gateway;
  int oif = 0;                  // output link index; 0 for none
  int scope = 0;                // RT_SCOPE_*: 0 universe, 253 link
};

class Netlink {
 public:
  virtual ~Netlink() = default;
  // Not found fails with ENODEV (see linkNotFound).
  virtual Result<Link> LinkByName(const std::string& name) = 0;
  virtual Result<Link> LinkByIndex(int index) = 0;
  // Exclusive: fails with EEXIST when the name is taken.
  virtual Result<void> AddLink(const std::string& name, const std::string& kind) = 0;
  virtual Result<void> DeleteLink(const Link& link) = 0;
  virtual Result<std::vector<IPPrefix>> Addrs4(const Link& link) = 0;
  virtual Result<void> ReplaceAddr(const Link& link, const IPPrefix& addr) = 0;
  virtual Result<void> SetUp(const Link& link) = 0;
  // IPv4 routes of the main table, in the kernel's order.
  virtual Result<std::vector<Route>> Routes4() = 0;
  // Creates or overwrites the route with the same key.
  virtual Result<void> ReplaceRoute(const Route& route) = 0;
  // Deletes the route matching the given destination, output link, scope and
  // (when set) gateway.
  virtual Result<void> DeleteRoute(const Route& route) = 0;
};

// An rtnetlink client in the calling thread's network namespace.
Result<std::unique_ptr<Netlink>> OpenNetlink();

// True for the link lookup's "no such link" failure.
bool linkNotFound(const Error& err);

}  // namespace quenby::tunnel
