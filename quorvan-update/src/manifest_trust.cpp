/*
 * Decides whether a downloaded release manifest can be believed and whether the release it
 * describes should be offered. parse_manifest_keys turns configured text into the key set,
 * verify_release_manifest uses that set to turn an envelope into a VerifiedManifest, and
 * assess_release and pick_best_release work on the result. The later steps lean on the checks of
 * verification, so a VerifiedManifest should come from there and not be filled in by hand. The
 * functions share no mutable state: the clock, the recorded sequence and the trusted signers are
 * passed in by the caller.
 */
#include "quorvan_update/manifest_trust.hpp"

#include <algorithm>
#include <set>

#include "api_types/backend/backend_replies.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::quorvan_update {
namespace {

using quorvan_enrollment::SemanticVersion;

constexpr std::size_t kMostManifestKeys = 4;
constexpr std::size_t kMostKeyIdLength = 16;
constexpr std::size_t kLeastDistinctKeyBytes = 16;
// How far published_at may lie ahead of now, in the unit of now, so that a machine whose clock
// runs slightly slow still accepts a fresh manifest.
constexpr std::uint64_t kMostClockAhead = 300;
constexpr std::uint64_t kMostValidity = 5'184'000;
constexpr std::size_t kMostThumbprints = 4;

std::string_view trimmed_ascii(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_key_id(std::string_view id) {
  return !id.empty() && id.size() <= kMostKeyIdLength &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

// The comparison ignores case, so GEN2Q-1 is refused just like gen2q-1.
bool is_reserved_for_test(std::string_view id) {
  const std::string lowered = ascii_lowered(id);
  return lowered.starts_with("gen2beta-") || lowered.starts_with("gen2q-") ||
         lowered == "isolated-offline";
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_upper_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

base::Result<std::vector<std::uint8_t>> from_base64url(std::string_view text) {
  return api_types::decode_base64_url_unpadded(text);
}

}  // namespace

// Reads a comma-separated list of kid:key pairs. One bad entry fails the whole list, so a typing
// error cannot silently shrink the key set.
base::Result<ManifestKeys> parse_manifest_keys(std::string_view text) {
  ManifestKeys keys;
  for (;;) {
    const auto comma = text.find(',');
    // Without a comma, find gives npos and substr takes the rest of the text. Blank pieces are
    // skipped, so "a:K, ,b:L," yields two entries. Spaces around a piece are dropped, but one
    // before the colon stays in the id and fails is_key_id.
    const std::string_view piece = trimmed_ascii(text.substr(0, comma));
    if (!piece.empty()) {
      const auto colon = piece.find(':');
      if (colon == std::string_view::npos) return base::fail("manifest key needs kid:key");
      const std::string_view id = piece.substr(0, colon);
      if (!is_key_id(id)) return base::fail("invalid manifest key id");
      if (is_reserved_for_test(id)) {
        return base::fail("manifest key id " + std::string(id) + " is reserved for test");
      }
      auto bytes = from_base64url(piece.substr(colon + 1));
      if (!bytes.ok()) return base::fail("manifest key is not base64url: " + bytes.error().message);
      const auto& key = bytes.value();
      if (key.size() != 32) return base::fail("manifest key must be 32 bytes");
      // The distinct-byte test below would also catch this key, since it holds one distinct value;
      // testing it first gives the clearer message.
      if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; })) {
        return base::fail("manifest key is all zero");
      }
      // Counts distinct byte values, which catches placeholder keys: 32 bytes that repeat an
      // eight-byte pattern hold at most 8 distinct values and are refused.
      if (std::set<std::uint8_t>(key.begin(), key.end()).size() < kLeastDistinctKeyBytes) {
        return base::fail("manifest key has too little entropy");
      }
      if (!is_valid_ed25519_key(key)) {
        return base::fail("manifest key is not a valid Ed25519 public key");
      }
      ManifestKey entry;
      entry.kid = std::string(id);
      std::copy(key.begin(), key.end(), entry.public_key.begin());
      // Ids have to be unique because verification takes the first key whose id matches. The same
      // key under two ids is refused as well, so one key cannot pass for two.
      for (const auto& earlier : keys) {
        if (earlier.kid == entry.kid) return base::fail("duplicate manifest key id");
        if (earlier.public_key == entry.public_key) return base::fail("duplicate manifest key");
      }
      keys.push_back(std::move(entry));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Counted after the loop because blank pieces do not count; text made up of commas and spaces
  // ends here with no keys.
  if (keys.empty() || keys.size() > kMostManifestKeys) {
    return base::fail("between one and four manifest keys are required");
  }
  return keys;
}

base::Result<void> check_client_only(const ClientOnly& entry) {
  if (entry.abi != kSupportedClientAbi) return base::fail("unsupported Gen2 client ABI");
  // Sixty-four zeros are well-formed hex, so they need a test of their own.
  if (!is_lower_hex(entry.baseline_sha256, 64) ||
      entry.baseline_sha256 == std::string(64, '0')) {
    return base::fail("invalid Gen2 baseline digest");
  }
  return {};
}

// Applied to the installer and the notes URL alike. The port test refuses a URL for which the
// parser reports a port, and the host has to equal kDownloadHost exactly, so a subdomain of it
// does not pass.
base::Result<UpdateUrl> check_manifest_url(std::string_view text) {
  auto parsed = parse_update_url(text);
  if (!parsed.ok()) return base::fail("invalid URL in manifest: " + parsed.error().message);
  const UpdateUrl& url = parsed.value();
  if (url.scheme != "https") return base::fail("manifest URLs must use HTTPS");
  if (!url.username.empty() || url.password) {
    return base::fail("manifest URLs cannot carry credentials");
  }
  if (url.port || url.fragment) {
    return base::fail("manifest URLs use the default port and no fragment");
  }
  if (url.host != kDownloadHost) {
    return base::fail("manifest URL host " + url.host + " is not an Quorvan download host");
  }
  return parsed;
}

// Works from the outside in: size, envelope, key, signature, and then the fields of the manifest.
// The requested channel and the time come from the caller, so the result holds for that channel
// and that moment, and a stored result can expire later.
base::Result<VerifiedManifest> verify_release_manifest(const ManifestKeys& keys, Channel channel,
                                                       std::string_view document,
                                                       std::uint64_t now) {
  // Comes before parsing, so an oversized document costs no JSON work.
  if (document.size() > kMostEnvelopeBytes) return base::fail("release manifest too large");
  auto envelope = read_envelope(document);
  if (!envelope.ok()) return base::fail("malformed release manifest: " + envelope.error().message);
  // The envelope's kid is not covered by the signature. It merely selects a key, and a wrong kid
  // leads to a key under which the signature does not verify.
  const auto key = std::find_if(keys.begin(), keys.end(), [&](const ManifestKey& k) {
    return k.kid == envelope.value().kid;
  });
  if (key == keys.end()) return base::fail("release manifest signed by an unknown key");
  auto manifest_bytes = from_base64url(envelope.value().manifest);
  if (!manifest_bytes.ok()) {
    return base::fail("release manifest is not base64url: " + manifest_bytes.error().message);
  }
  auto signature_bytes = from_base64url(envelope.value().signature);
  if (!signature_bytes.ok()) {
    return base::fail("release manifest signature is not base64url: " +
                      signature_bytes.error().message);
  }
  const std::string manifest_text(manifest_bytes.value().begin(), manifest_bytes.value().end());
  // The domain text keeps a signature made for any other document from ever passing here.
  std::string message(kReleaseManifestDomain);
  // The zero byte marks where the domain text ends and the manifest begins. The signed message is
  // the domain, one zero byte and the decoded manifest bytes, and a signer has to build exactly
  // that.
  message += '\0';
  message += manifest_text;
  platform::Ed25519Signature signature{};
  // The copy below writes into a fixed-size array, so a longer signature would overrun it and a
  // shorter one would leave zeros at its end.
  if (signature_bytes.value().size() != signature.size()) {
    return base::fail("release manifest signature is invalid");
  }
  std::copy(signature_bytes.value().begin(), signature_bytes.value().end(), signature.begin());
  if (!platform::ed25519_verify(key->public_key, signature, message)) {
    return base::fail("release manifest signature is invalid");
  }
  // Parsing waits until the signature has passed and reads the very bytes that were verified, so
  // no field of an unsigned manifest is acted on.
  auto read = read_manifest(manifest_text);
  if (!read.ok()) return base::fail("malformed signed manifest: " + read.error().message);
  Manifest& manifest = read.value();
  if (manifest.v != 1) return base::fail("unsupported release manifest version");
  if (manifest.client_only) {
    if (auto checked = check_client_only(*manifest.client_only); !checked.ok()) {
      return base::fail(checked.error());
    }
  }
  if (manifest.product != "quorvan-windows") return base::fail("manifest is for another product");
  // The channel is part of the signed content, so a genuine beta manifest served at the stable
  // address is still refused.
  if (manifest.channel != channel) return base::fail("manifest was published for another channel");
  if (!is_lower_hex(manifest.source_commit, 40)) return base::fail("invalid release source commit");
  auto version = read_semantic_version(manifest.version);
  if (!version.ok()) return base::fail("invalid release version: " + version.error().message);
  // A stable manifest with version 1.4.0-beta.2 fails here, whereas the beta channel may carry
  // versions with or without a prerelease part.
  if (channel == Channel::stable && !version.value().pre_release.empty()) {
    return base::fail("stable releases cannot be prereleases");
  }
  // The first comparison keeps the unsigned subtraction from wrapping. With now at 1000, a
  // published_at of 1300 passes and 1301 fails.
  if (manifest.published_at > now && manifest.published_at - now > kMostClockAhead) {
    return base::fail("release manifest is from the future");
  }
  if (now >= manifest.expires_at) return base::fail("release manifest has expired");
  // Testing the order first means the subtraction takes the smaller time from the larger. An empty
  // or reversed window is refused by the same branch.
  if (manifest.expires_at <= manifest.published_at ||
      manifest.expires_at - manifest.published_at > kMostValidity) {
    return base::fail("release manifest validity window is too long");
  }
  if (auto url = check_manifest_url(manifest.installer.url); !url.ok()) {
    return base::fail(url.error());
  }
  if (auto url = check_manifest_url(manifest.notes_url); !url.ok()) return base::fail(url.error());
  if (manifest.installer.size == 0 || manifest.installer.size > kMostInstallerBytes) {
    return base::fail("installer size out of range");
  }
  if (!is_lower_hex(manifest.installer.sha256, 64)) {
    return base::fail("installer hash must be lowercase SHA-256 hex");
  }
  // Case matters because assess_release compares thumbprints as plain text.
  const auto& thumbprints = manifest.authenticode_thumbprints;
  if (thumbprints.empty() || thumbprints.size() > kMostThumbprints ||
      !std::all_of(thumbprints.begin(), thumbprints.end(),
                   [](const std::string& t) { return is_upper_hex(t, 40); })) {
    return base::fail("manifest needs one to four uppercase Authenticode thumbprints");
  }
  if (manifest.min_installed_version) {
    auto minimum = read_semantic_version(*manifest.min_installed_version);
    if (!minimum.ok()) {
      return base::fail("invalid minimum installed version: " + minimum.error().message);
    }
  }
  // The parsed version travels with the manifest, so later comparisons need not parse it again.
  return VerifiedManifest{std::move(manifest), std::move(version).value()};
}

// The order of the tests decides which reason is reported when several apply: an old sequence
// hides an untrusted signer, which in turn hides a version that is not newer. The trusted
// thumbprints have to be uppercase hex to match those of a verified manifest.
ReleaseAssessment assess_release(const SemanticVersion& installed, const VerifiedManifest& verified,
                                 std::uint64_t recorded_sequence,
                                 std::span<const std::string> trusted_signer_thumbprints) {
  const Manifest& manifest = verified.manifest;
  // An equal sequence passes, so the manifest that set the recorded value can be assessed again.
  if (manifest.sequence < recorded_sequence) return ReleaseAssessment::OlderSequence;
  // One unknown thumbprint is enough to refuse: a manifest naming A and B is untrusted when the
  // caller trusts A alone.
  for (const auto& thumbprint : manifest.authenticode_thumbprints) {
    if (std::find(trusted_signer_thumbprints.begin(), trusted_signer_thumbprints.end(),
                  thumbprint) == trusted_signer_thumbprints.end()) {
      return ReleaseAssessment::UntrustedSigner;
    }
  }
  if (quorvan_enrollment::compare_versions(verified.version, installed) <= 0) {
    return ReleaseAssessment::NotNewer;
  }
  // With a minimum of 1.5.0, an installed 1.4.2 gives BelowMinimum, while 1.5.0 itself goes on to
  // Offer.
  if (manifest.min_installed_version) {
    // Verification has parsed it already.
    const auto minimum = quorvan_enrollment::parse_semantic_version(*manifest.min_installed_version);
    if (minimum && quorvan_enrollment::compare_versions(installed, *minimum) < 0) {
      return ReleaseAssessment::BelowMinimum;
    }
  }
  return ReleaseAssessment::Offer;
}

// Returns a pointer into offered, or null when it is empty, so the caller's storage has to outlive
// the result.
const VerifiedManifest* pick_best_release(std::span<const VerifiedManifest> offered) {
  const VerifiedManifest* kept = nullptr;
  for (const auto& candidate : offered) {
    if (kept == nullptr) {
      kept = &candidate;
      continue;
    }
    const auto order = quorvan_enrollment::compare_versions(candidate.version, kept->version);
    const bool equal_version = order == 0;
    // A higher version wins. At equal versions stable replaces beta, but beta does not replace
    // stable, and within one channel the later element wins. For 2.0.0 beta followed by 2.0.0
    // stable the result is the stable one, in either order.
    if (order > 0 ||
        (equal_version && kept->manifest.channel != Channel::stable &&
         candidate.manifest.channel == Channel::stable) ||
        (equal_version && kept->manifest.channel == candidate.manifest.channel)) {
      kept = &candidate;
    }
  }
  return kept;
}

}  // namespace quorvan::quorvan_update
