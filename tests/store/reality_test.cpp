/*
 * Checks generated key pairs both as values and as printed JSON. The first test decodes the two
 * keys and derives the public key again from the private one with libsodium, so a well-shaped but
 * mismatched pair fails. The second prints to a temporary file, splits the text at newlines and
 * checks the frame and length of the lines, relying on the key lengths that the first test
 * establishes.
 */
#include "store/reality.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kerv {
namespace {

// Decoded data is shorter than its base64 text, so a buffer of the text's size is enough: 43
// characters give 32 bytes. Bad input returns an empty vector, which the callers' size checks
// catch.
std::vector<unsigned char> decodeBase64URL(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return {};
  }
  out.resize(len);
  return out;
}

// True for an empty string as well, so the length is checked separately.
bool allOf(const std::string& s, const char* alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST(RealityKeypair, ShapeAndPublicKeyMatchesPrivateKey) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  constexpr const char* kBase64URL =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  auto k = generateRealityKeypair();
  ASSERT_TRUE(k) << k.error().message;
  // Unpadded base64 carries 6 bits per character, so 32 bytes (256 bits) need 43 characters.
  EXPECT_EQ(k->PrivateKey.size(), 43u);
  EXPECT_EQ(k->PublicKey.size(), 43u);
  EXPECT_TRUE(allOf(k->PrivateKey, kBase64URL));
  EXPECT_TRUE(allOf(k->PublicKey, kBase64URL));
  EXPECT_EQ(k->ShortID.size(), 16u);
  EXPECT_TRUE(allOf(k->ShortID, "0123456789abcdef"));

  auto priv = decodeBase64URL(k->PrivateKey);
  auto pub = decodeBase64URL(k->PublicKey);
  ASSERT_EQ(priv.size(), 32u);
  ASSERT_EQ(pub.size(), 32u);
  unsigned char expected[32];
  ASSERT_EQ(crypto_scalarmult_curve25519_base(expected, priv.data()), 0);
  EXPECT_EQ(std::vector<unsigned char>(expected, expected + 32), pub);

  auto again = generateRealityKeypair();
  ASSERT_TRUE(again);
  EXPECT_NE(again->PrivateKey, k->PrivateKey);
  EXPECT_NE(again->ShortID, k->ShortID);
}

TEST(RealityKeypair, PrintsFiveLinesOfIndentedJson) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(printRealityKeypair(f));
  std::rewind(f);
  std::string text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);

  std::vector<std::string> lines;
  size_t start = 0;
  // Only text ended by a newline becomes a line. After the loop start is just past the last
  // newline, so an unterminated tail leaves it short of text.size().
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "output must end with one newline";
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_EQ(lines[0], "{");
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(lines[1].rfind("  \"private_key\": \"", 0), 0u);
  EXPECT_EQ(lines[1].size(), std::string("  \"private_key\": \"\",").size() + 43);
  EXPECT_EQ(lines[2].rfind("  \"public_key\": \"", 0), 0u);
  EXPECT_EQ(lines[2].back(), ',');
  EXPECT_EQ(lines[3].rfind("  \"short_id\": \"", 0), 0u);
  // Unlike the key lines, the expected frame has no comma, as this is the last member: 16
  // characters of frame plus 16 of value make 32.
  EXPECT_EQ(lines[3].size(), std::string("  \"short_id\": \"\"").size() + 16);
  EXPECT_EQ(lines[4], "}");
}

}  // namespace
}  // namespace kerv
