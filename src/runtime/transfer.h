// The file-transfer service as the runtime and the panel see it: one per
// process, created by the panel start, kept listening by the sync.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quenby {

// One transfer as the panel shows it.
struct TransferItem {
  std::string ID;
  std::string Name;
  std::string Peer;
  std::string PeerIP;
  std::string Direction;  // "send" or "recv"
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Status;
  std::string Error;

  static const json::Table<TransferItem>& JsonTable();
};

// Implementations guard their state with their own lock, which is taken
// after the runtime's (the snapshot calls Items with the runtime locked), and
// never call the peer function while holding it.
class TransferService {
 public:
  virtual ~TransferService() = default;

  virtual void SetAuto(bool on) = 0;
  // Makes sure the service listens on the virtual address.
  virtual Result<void> Listen(const std::string& address) = 0;
  // Stops listening; running transfers go on.
  virtual void Close() = 0;
  virtual std::vector<TransferItem> Items() const = 0;

  // Panel handlers. HandleSend gets the request and its body reader (null
  // for a method without a body); the other two get the body cut at 64 KiB.
  virtual void HandleSend(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader* body) = 0;
  virtual void HandleRespond(std::string_view body, httplib::Response& res) = 0;
  virtual void HandleCancel(std::string_view body, httplib::Response& res) = 0;
};

}  // namespace quenby
