// The userspace WireGuard engine seen from the tunnel: a TUN interface, and a
// device on it that takes and gives configuration texts. Whether the device
// runs in this process or another is the engine's business.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace quenby::tunnel {

// An open TUN interface; it disappears when the last descriptor is closed.
struct TunDevice {
  UniqueFd fd;
  std::string name;  // as the kernel named it
};

class Device {
 public:
  virtual ~Device() = default;
  // One set operation with the given text (without the "set=1" line).
  virtual Result<void> Set(std::string_view config) = 0;
  // One get operation; the reply's key=value lines.
  virtual Result<std::string> Get() = 0;
  // False once the device stopped on its own.
  virtual bool Alive() = 0;
  // Stops the device; safe to call twice.
  virtual void Close() = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<TunDevice> CreateTun(const std::string& name, int mtu) = 0;
  // Starts a device on tun, which stays owned by the caller and must outlive
  // the device.
  virtual Result<std::unique_ptr<Device>> Start(const TunDevice& tun) = 0;
};

struct WireGuardGoOptions {
  std::string program = "wireguard-go";  // looked up in PATH unless it holds a '/'
  std::string socketDir = "/var/run/wireguard";
  int mtu = 1280;
};

// wireguard-go as a supervised child process, configured through its UAPI
// socket (so `wg show` works on the interface as on any WireGuard link).
std::unique_ptr<Engine> NewWireGuardGoEngine(WireGuardGoOptions opts = {});

// Stops a wireguard-go that still serves the interface's socket: the engine
// of a service that was killed outlives it, holds the TUN, and makes every
// later attempt to create the interface fail with EBUSY.
void StopLeftoverEngine(const std::string& name, const std::string& socketDir = "/var/run/wireguard");

}  // namespace quenby::tunnel
