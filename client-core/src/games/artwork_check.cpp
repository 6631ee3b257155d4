#include "client_core/games/artwork_check.hpp"

#include "api_types/wire_rules.hpp"
#include "base/hex.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::client_core {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

}  // namespace

base::Status check_artwork_bytes(const api_types::GameArtwork& artwork, std::string_view bytes) {
  // The descriptor's rules are those of the key the picture is fetched under.
  if (!api_types::format_artwork_key(artwork)) return base::fail("invalid artwork descriptor");
  // The size is compared first, so a wrong picture is never hashed.
  if (bytes.size() != artwork.bytes) return base::fail("artwork size mismatch");
  if (base::hex_encode(platform::sha256(bytes)) != artwork.sha256) {
    return base::fail("artwork hash mismatch");
  }
  if (!bytes.starts_with(kPngSignature)) return base::fail("artwork is not PNG");
  return {};
}

}  // namespace quorvan::client_core
