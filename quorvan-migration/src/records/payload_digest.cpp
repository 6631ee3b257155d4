#include <string>

#include "quorvan_migration/plan/install_context.hpp"

namespace quorvan::migration {

namespace {

std::string& built_digest_text() {
  static std::string text;
  return text;
}

}  // namespace

void register_built_payload_manifest_digest(std::string_view text) {
  built_digest_text() = std::string(text);
}

base::Result<Digest32, MigrationError> decode_payload_manifest_digest(std::string_view text) {
  if (text.size() != 64) return base::fail(MigrationError::Untrusted);
  Digest32 digest{};
  bool any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int value = 0;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else {
      return base::fail(MigrationError::Untrusted);
    }
    digest[i / 2] = static_cast<std::uint8_t>(digest[i / 2] << 4 | value);
    any = any || value != 0;
  }
  // A build that was never given its signed package carries zeros: it trusts no payload.
  if (!any) return base::fail(MigrationError::Untrusted);
  return digest;
}

base::Result<Digest32, MigrationError> expected_payload_manifest_digest() {
  if (const auto& trusted = trusted_digest_override()) return *trusted;
  return decode_payload_manifest_digest(built_digest_text());
}

}  // namespace quorvan::migration
