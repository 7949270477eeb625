/*
 * Generates and checks X25519 key pairs as standard Base64 text with libsodium. The private-key
 * bytes come from an injectable RandomSource, which defaults to the kernel's getrandom.
 * GenerateKeyPair and PublicFromPrivate both derive the public key through PublicOf, so Up can
 * check a stored pair by comparing the two public keys.
 */
#include "control/keys.h"

#include <sodium.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <mutex>

namespace quenby {
namespace {

constexpr size_t kKeyLen = 32;
static_assert(crypto_scalarmult_curve25519_BYTES == kKeyLen);
static_assert(crypto_scalarmult_curve25519_SCALARBYTES == kKeyLen);

void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only fails when the library cannot be initialised at all; the scalar
    // multiplication we use needs no initialised state.
    if (sodium_init() < 0) return;
  });
}

std::string Base64(std::span<const uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> PublicOf(const std::array<uint8_t, kKeyLen>& priv) {
  std::array<uint8_t, kKeyLen> pub{};
  if (crypto_scalarmult_curve25519_base(pub.data(), priv.data()) != 0) {
    return Fail("curve25519: scalar multiplication failed");
  }
  return Base64(pub);
}

}  // namespace

// getrandom may return fewer bytes than asked for, so this loops until the buffer is full. EINTR
// retries without advancing; any other errno stops with that error.
Result<void> SystemRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("getrandom", errno));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Result<KeyPair> GenerateKeyPair(const RandomSource& random) {
  InitSodium();
  std::array<uint8_t, kKeyLen> priv{};
  if (auto r = random(priv); !r) {
    return Fail(Error::Wrap("generate wireguard private key: %w", r.error()));
  }
  // These are the usual X25519 clamping steps: clear the low three bits of byte 0, clear the top
  // bit of byte 31, then set bit 6 of byte 31.
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  auto pub = PublicOf(priv);
  std::string privText = Base64(priv);
  // The private bytes are wiped before the public-key result is checked, so they are also cleared
  // when PublicOf fails.
  sodium_memzero(priv.data(), priv.size());
  if (!pub) return Fail(pub.error());
  return KeyPair{std::move(privText), std::move(*pub)};
}

Result<std::string> PublicFromPrivate(const std::string& privateKey) {
  InitSodium();
  // Decode into a larger buffer so that a text of the wrong size is told
  // apart from one that is not Base64 at all.
  std::array<uint8_t, 64> buf{};
  size_t len = 0;
  const char* end = nullptr;
  // 88 characters is the padded Base64 length of 64 bytes, the size of buf. A 32-byte key encodes
  // to 44 characters, so a well-formed key of the wrong size decodes and reaches the length check
  // instead. The end check rejects unparsed trailing characters.
  if (privateKey.size() > 88 ||
      sodium_base642bin(buf.data(), buf.size(), privateKey.data(), privateKey.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != privateKey.data() + privateKey.size()) {
    return Fail("illegal base64 data in private key");
  }
  if (len != kKeyLen) {
    sodium_memzero(buf.data(), buf.size());
    return Fail(Format("invalid private key length %d, want %d", len, kKeyLen));
  }
  std::array<uint8_t, kKeyLen> priv{};
  std::copy_n(buf.begin(), kKeyLen, priv.begin());
  sodium_memzero(buf.data(), buf.size());
  auto pub = PublicOf(priv);
  sodium_memzero(priv.data(), priv.size());
  return pub;
}

}  // namespace quenby
