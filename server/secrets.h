// Secrets of the control server: passwords (Argon2id), random tokens and
// codes, the hashes under which they are stored, and WireGuard key checks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quenby::server {

// Fills the buffer with random bytes. Tests inject their own.
using RandomSource = std::function<void(std::span<unsigned char>)>;
RandomSource SystemRandom();

// Once per process, before any other function here.
Result<void> InitSodium();

// bytes random bytes as lowercase hexadecimal.
std::string RandomHex(const RandomSource& random, size_t bytes);

// The stored form of a token, setup key or invite code: SHA-256 in hex.
// These secrets are long random strings, so a fast hash is enough.
std::string SecretHash(std::string_view secret);

// True for standard Base64 of exactly 32 bytes, in its canonical 44-character
// form.
bool IsWireGuardKey(std::string_view text);

// Argon2id with libsodium's INTERACTIVE limits: each running hash holds
// 64 MiB, so at most maxParallel run at once and the others wait.
class PasswordHasher {
 public:
  explicit PasswordHasher(int maxParallel);
  Result<std::string> Hash(std::string_view password);
  bool Verify(const std::string& hash, std::string_view password);

 private:
  std::counting_semaphore<64> slots_;
};

}  // namespace quenby::server
