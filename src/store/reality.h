// The Reality key-pair tool behind --generate-reality-keys: a fresh X25519 key pair and short id,
// printed as JSON for the reality_* keys of the configuration file. Reads no configuration and
// touches no database.
#pragma once

#include <cstdio>
#include <string>

#include "support/error.h"

namespace kerv {

struct RealityKeypair {
  std::string PrivateKey;  // private_key: 32 random bytes, URL-safe base64 without padding (43)
  std::string PublicKey;   // public_key: X25519 of PrivateKey with the base point, same encoding
  std::string ShortID;     // short_id: 8 random bytes as 16 lower-case hex digits
};

// Makes a new key pair from the system's cryptographic random source. Errors:
// "failed to generate private key: ...", "failed to generate public key: ...",
// "failed to generate short id: ...".
Result<RealityKeypair> generateRealityKeypair();

// The pair as two-space indented JSON (private_key, public_key, short_id), without a newline.
std::string realityKeypairJson(const RealityKeypair& k);

// Generates a pair and writes its JSON and one newline to out. On failure nothing is written and
// the generation error is returned unchanged.
Result<> printRealityKeypair(std::FILE* out = stdout);

}  // namespace kerv
