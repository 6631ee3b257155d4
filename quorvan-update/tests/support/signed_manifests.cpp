#include "support/signed_manifests.hpp"

#include <algorithm>
#include <cctype>

#include "base/hex.hpp"
#include "manifest_json.hpp"
#include "platform/security/tls_identity.hpp"

namespace quorvan::quorvan_update::test {

std::string base64url(std::string_view bytes) {
  std::string text = base::base64_encode(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return text;
}

std::string thumbprint_of(const testing::TestPublisher& publisher) {
  const std::string der = platform::read_pem_certificates(publisher.leaf_pem()).value().front();
  std::string hex = base::hex_encode(
      platform::sha1({reinterpret_cast<const std::uint8_t*>(der.data()), der.size()}));
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

const platform::Ed25519KeyPair& manifest_signer() {
  static const platform::Ed25519KeyPair pair = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(7 * i + 3);
    return std::move(platform::Ed25519KeyPair::from_seed(seed)).value();
  }();
  return pair;
}

ManifestKeys test_keys(std::string_view kid) {
  ManifestKey key;
  key.kid = std::string(kid);
  key.public_key = manifest_signer().public_key();
  return {key};
}

Manifest good_manifest(Channel channel, std::string_view version) {
  Manifest m;
  m.v = 1;
  m.product = "quorvan-windows";
  m.channel = channel;
  m.version = std::string(version);
  m.source_commit = std::string(40, 'a');
  m.sequence = 7;
  m.published_at = kNow;
  m.expires_at = kNow + 30 * 86'400;
  m.installer = {"https://download.quorvan.com/files/QuorvanSetup-2.0.0.exe", 1'048'576,
                 std::string(64, 'b')};
  m.authenticode_thumbprints = {std::string(kThumbprint)};
  m.notes_url = "https://download.quorvan.com/notes/2.0.0";
  return m;
}

std::string envelope_of(std::string_view manifest_json, std::string_view kid) {
  return envelope_signed_by(manifest_signer(), manifest_json, kid);
}

std::string envelope_signed_by(const platform::Ed25519KeyPair& signer,
                               std::string_view manifest_json, std::string_view kid) {
  std::string message(kReleaseManifestDomain);
  message += '\0';
  message += manifest_json;
  const auto signature = signer.sign(message);
  Envelope envelope{std::string(kid), base64url(manifest_json),
                    base64url({reinterpret_cast<const char*>(signature.data()), signature.size()})};
  return base::json::write_json(envelope);
}

std::string signed_envelope(const Manifest& manifest, std::string_view kid) {
  return envelope_of(base::json::write_json(manifest), kid);
}

}  // namespace quorvan::quorvan_update::test
