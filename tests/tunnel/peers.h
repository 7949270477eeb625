// Peer records for the tunnel tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "control/records.h"

namespace quenby::testing {

// Builds a Peer by moving each argument into its field; endpoints default to an empty list, so the
// peer is configured with no endpoint to dial.
inline Peer MakePeer(std::string id, std::string name, std::string key, std::string ip,
                     std::vector<std::string> endpoints = {}) {
  Peer p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.PublicKey = std::move(key);
  p.VirtualIP = std::move(ip);
  p.Endpoints = std::move(endpoints);
  return p;
}

}  // namespace quenby::testing
