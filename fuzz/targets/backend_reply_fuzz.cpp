// A backend's whole HTTP reply through the client's exchange loop, delivered in reads the input
// chooses: however the connection cuts it, it must read the same as when it comes whole. What a
// reply carries on to the client is read too: the busy answer from its status and headers, and
// a game's artwork from its body.

#include <cstdint>
#include <string>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "base/big_endian.hpp"
#include "base/hex.hpp"
#include "client_core/games/artwork.hpp"
#include "fuzz_support.hpp"
#include "platform/security/crypto.hpp"
#include "route_rules/busy_gate.hpp"
#include "support/scripted_reply.hpp"

namespace {

namespace bc = quorvan::backend_client;
using quorvan::fuzz::require;

std::string read_as(const quorvan::base::Result<bc::Response, bc::Failure>& got) {
  if (!got.ok()) {
    return "failed " + std::to_string(static_cast<int>(got.error().step)) + " " +
           got.error().detail;
  }
  std::string text = std::to_string(got->status) + "\n";
  for (const auto& h : got->headers) text += h.name + ": " + h.value + "\n";
  return text + std::to_string(static_cast<int>(got->overflow)) + "\n" + got->body;
}

// The reply cut into reads whose sizes the pattern's bytes give in turn (1 to 8 bytes each).
std::vector<std::string> cut(std::string_view reply, std::string_view pattern) {
  std::vector<std::string> pieces;
  std::size_t turn = 0;
  for (std::size_t at = 0; at < reply.size();) {
    const std::size_t size =
        pattern.empty() ? 1 : static_cast<unsigned char>(pattern[turn++ % pattern.size()]) % 8 + 1;
    pieces.emplace_back(reply.substr(at, size));
    at += size;
  }
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quorvan::fuzz::as_text(data, size);
  // The first byte tells how many of the next ones give the reads' sizes; the reply follows.
  const std::size_t pattern_size = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 8;
  const std::string_view rest = input.substr(std::min<std::size_t>(1, input.size()));
  const std::string_view pattern = rest.substr(0, std::min(pattern_size, rest.size()));
  const std::string_view reply = rest.substr(pattern.size());
  // A small limit lets a reply cross it; the cut reads it the same.
  const std::size_t limit = 4096;
  auto whole = bc::test::exchange_over({std::string(reply)}, limit);
  const std::string seen = read_as(whole);
  require(read_as(bc::test::exchange_over(cut(reply, pattern), limit)) == seen,
          "a reply cut into other reads read otherwise", seen);
  require(read_as(bc::test::exchange_over(cut(reply, {}), limit)) == seen,
          "a reply read a byte at a time read otherwise", seen);
  if (!whole.ok()) return 0;
  require(whole->status >= 100 && whole->status <= 599, "a status outside 100 to 599 taken");
  (void)quorvan::route_rules::parse_busy_reply(*whole, "backend");
  // The body as a game's artwork, described as it is so the picture's decoding is reached; its
  // dimensions are the ones its PNG header states.
  const auto& body = whole->body;
  quorvan::api_types::GameArtwork artwork;
  const auto digest = quorvan::platform::sha256(body);
  artwork.sha256 = quorvan::base::hex_encode(digest);
  artwork.bytes = body.size();
  if (body.size() >= 24) {
    const auto* header = reinterpret_cast<const std::uint8_t*>(body.data());
    artwork.width = quorvan::base::load_be<std::uint32_t>(header + 16);
    artwork.height = quorvan::base::load_be<std::uint32_t>(header + 20);
  }
  auto image = quorvan::client_core::decode_artwork(
      artwork, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  if (image) require(image->width == image->height, "artwork crop not square");
  return 0;
}
