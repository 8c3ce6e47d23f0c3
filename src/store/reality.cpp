// The Reality key-pair tool: X25519 keys and a short id from libsodium, printed as JSON.

#include "store/reality.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>

#include "support/json_write.h"

namespace kerv {

namespace {

// sodium_init is safe to call more than once, but its result is only worth checking once.
bool sodiumReady() {
  // sodium_init returns 0 on the first success, 1 when already initialised and -1 on failure,
  // hence the test for >= 0. The static is initialised once, even with concurrent callers.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string base64URL(const unsigned char* bytes, size_t n) {
  // The length macro counts the terminating NUL: 32 bytes need 44 characters here, and the resize
  // below cuts the string to the 43 that are text.
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string lowerHex(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // The high half goes first and leading zeros are kept, so byte 10 becomes 0a and the result
    // has exactly 2n digits.
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

Result<RealityKeypair> generateRealityKeypair() {
  if (!sodiumReady()) return fail("failed to generate private key: random source unavailable");
  unsigned char privateKey[crypto_scalarmult_curve25519_SCALARBYTES];
  randombytes_buf(privateKey, sizeof privateKey);

  unsigned char publicKey[crypto_scalarmult_curve25519_BYTES];
  // The scalar multiplication clamps its own copy of the key, so privateKey stays as drawn and is
  // encoded that way.
  if (crypto_scalarmult_curve25519_base(publicKey, privateKey) != 0 ||
      sodium_is_zero(publicKey, sizeof publicKey)) {
    sodium_memzero(privateKey, sizeof privateKey);
    return fail("failed to generate public key: low order point");
  }

  unsigned char shortID[8];
  randombytes_buf(shortID, sizeof shortID);

  RealityKeypair k;
  k.PrivateKey = base64URL(privateKey, sizeof privateKey);
  k.PublicKey = base64URL(publicKey, sizeof publicKey);
  k.ShortID = lowerHex(shortID, sizeof shortID);
  // Must follow the encoding above, which still needs the raw bytes.
  sodium_memzero(privateKey, sizeof privateKey);
  return k;
}

std::string realityKeypairJson(const RealityKeypair& k) {
  JsonWriter w(/*indent=*/true);
  w.beginObject();
  w.member("private_key", k.PrivateKey);
  w.member("public_key", k.PublicKey);
  w.member("short_id", k.ShortID);
  w.endObject();
  return w.take();
}

Result<> printRealityKeypair(std::FILE* out) {
  auto k = generateRealityKeypair();
  if (!k) return std::unexpected(k.error());
  std::string text = realityKeypairJson(*k);
  text += '\n';
  // The flush is checked too, because a buffered write error may only show up there.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return fail(std::string("failed to write output: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace kerv
