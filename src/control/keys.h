// WireGuard key pairs: Curve25519 keys as standard Base64 of 32 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace quenby {

struct KeyPair {
  std::string PrivateKey;
  std::string PublicKey;
};

// Fills the buffer with cryptographically random bytes.
using RandomSource = std::function<Result<void>(std::span<uint8_t>)>;

// The kernel's random source (getrandom).
Result<void> SystemRandom(std::span<uint8_t> out);

// A clamped X25519 private key and its public key.
Result<KeyPair> GenerateKeyPair(const RandomSource& random = SystemRandom);
// Fails on text that is not standard Base64 of exactly 32 bytes.
Result<std::string> PublicFromPrivate(const std::string& privateKey);

}  // namespace quenby
