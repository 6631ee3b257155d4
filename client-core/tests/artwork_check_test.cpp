/*
 * Runs check_artwork_bytes over a table of descriptors and byte strings and compares the refusal
 * text. described builds a descriptor that agrees with its bytes, the test then spoils one part of
 * it, and verdict turns the result into a string the table can hold.
 */
#include "client_core/games/artwork_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::client_core {
namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR picture";
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF picture";

api_types::GameArtwork described(const std::string& bytes, std::uint32_t width = 64,
                                 std::uint32_t height = 64) {
  return {base::hex_encode(platform::sha256(bytes)), width, height, bytes.size(), 1700000000};
}

// An empty string stands for acceptance, so one comparison covers both outcomes.
std::string verdict(const api_types::GameArtwork& art, const std::string& bytes) {
  auto checked = check_artwork_bytes(art, bytes);
  return checked ? std::string() : checked.error().message;
}

TEST(ArtworkCheck, TheBytesMustBeTheAnnouncedPng) {
  auto upper = described(kPng);
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto other_digest = described(kPng);
  other_digest.sha256 = std::string(64, '0');
  auto too_large = described(kPng);
  // One byte past 512 KiB. The 20 bytes of kPng disagree with this size too, yet the expected
  // reason is the descriptor, so it has to be judged before the bytes are compared.
  too_large.bytes = 524289;
  struct Case {
    api_types::GameArtwork art;
    std::string bytes;
    std::string reason;
  };
  // The reasons also fix the order of the checks: the added "x" changes both size and digest, and
  // is reported as a size mismatch.
  const std::vector<Case> cases = {
      {described(kPng), kPng, ""},
      {described(kPng, 32, 32), kPng, ""},
      {described(kPng, 256, 256), kPng, ""},
      {described(kPng, 257, 257), kPng, "invalid artwork descriptor"},
      {described(kPng, 64, 128), kPng, "invalid artwork descriptor"},
      {upper, kPng, "invalid artwork descriptor"},
      {too_large, kPng, "invalid artwork descriptor"},
      {described(kPng), kPng + "x", "artwork size mismatch"},
      {other_digest, kPng, "artwork hash mismatch"},
      {described(kJpeg), kJpeg, "artwork is not PNG"},
      {described("\x89PNG"), "\x89PNG", "artwork is not PNG"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(verdict(cases[i].art, cases[i].bytes), cases[i].reason) << "case " << i;
  }
}

}  // namespace
}  // namespace quorvan::client_core
