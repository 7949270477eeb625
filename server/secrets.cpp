/*
 * Wraps libsodium for the control server's secrets: random hex from an injectable source, SHA-256
 * hex digests for stored tokens, a strict check for WireGuard keys in Base64, and an Argon2id
 * hasher that limits how many hashes run at once. InitSodium has to succeed before the rest is
 * used.
 */
#include "server/secrets.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>

namespace quenby::server {

RandomSource SystemRandom() {
  return [](std::span<unsigned char> buf) { randombytes_buf(buf.data(), buf.size()); };
}

Result<void> InitSodium() {
  if (sodium_init() < 0) return Fail("libsodium cannot initialise");
  return Ok();
}

// Example: bytes = 2 gives four hex characters. The hex buffer has one extra byte because
// sodium_bin2hex writes a terminating NUL, which pop_back then drops; the raw bytes are wiped
// before return.
std::string RandomHex(const RandomSource& random, size_t bytes) {
  std::string raw(bytes, '\0');
  random(std::span(reinterpret_cast<unsigned char*>(raw.data()), raw.size()));
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                 raw.size());
  hex.pop_back();
  sodium_memzero(raw.data(), raw.size());
  return hex;
}

// Always 64 lowercase hex characters, even for an empty secret.
std::string SecretHash(std::string_view secret) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(secret.data()),
                     secret.size());
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, sizeof digest * 2);
}

bool IsWireGuardKey(std::string_view text) {
  // 32 bytes in padded Base64 take ceil(32/3)*4 = 44 characters, so any other length fails before
  // decoding.
  if (text.size() != 44) return false;
  unsigned char key[32];
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(key, sizeof key, text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // Requires exactly 32 decoded bytes and that decoding consumed the whole text, with nothing
  // ignored at the end.
  if (len != sizeof key || end != text.data() + text.size()) return false;
  // Canonical form only: the unused low bits of the last character are zero.
  char again[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(again, sizeof again, key, sizeof key, sodium_base64_VARIANT_ORIGINAL);
  return text == std::string_view(again);
}

// The clamp keeps the count inside the semaphore's maximum of 64; zero or a negative value gives
// one slot.
PasswordHasher::PasswordHasher(int maxParallel) : slots_(std::clamp(maxParallel, 1, 64)) {}

Result<std::string> PasswordHasher::Hash(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  // The slot is held only for the hash call itself and is released before rc is checked, so a
  // failure never leaks a slot.
  slots_.acquire();
  int rc = crypto_pwhash_str(out, password.data(), password.size(),
                             crypto_pwhash_OPSLIMIT_INTERACTIVE,
                             crypto_pwhash_MEMLIMIT_INTERACTIVE);
  slots_.release();
  if (rc != 0) return Fail("hash password: out of memory");
  return std::string(out);
}

bool PasswordHasher::Verify(const std::string& hash, std::string_view password) {
  slots_.acquire();
  int rc = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size());
  slots_.release();
  // False both for a wrong password and for a hash string libsodium cannot parse.
  return rc == 0;
}

}  // namespace quenby::server
