// Manifest trust: each refusal of the verification in its order, the compiled key list, the key
// check, and the assessment and choice of a release.

#include "quorvan_update/manifest_trust.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "manifest_json.hpp"
#include "support/signed_manifests.hpp"

namespace quorvan::quorvan_update {
namespace {

using test::kNow;

// Reduces a verification to one string, "ok" or the words of the refusal, so that the tables can
// compare both outcomes alike. The time is a parameter fixed at kNow, which keeps the results
// independent of the clock.
std::string verdict(Channel channel, const std::string& document, std::uint64_t now = kNow) {
  auto verified = verify_release_manifest(test::test_keys(), channel, document, now);
  return verified.ok() ? "ok" : verified.error().message;
}

// The change is made before signing, so the signature is good in each case and a refusal comes
// from the rule on the changed field.
TEST(ManifestVerification, EachRuleRefusesWithItsWords) {
  // Limits are tried on both sides: an installer of 536,870,912 bytes (512 x 1024 x 1024) passes
  // and one byte more is refused, as is an empty one; a publication time 300 seconds ahead passes
  // and 301 is refused.
  const struct {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string expected;
    // The channel the manifest is asked for, which must equal the one written in it. Cases that
    // leave it out ask for stable.
    Channel fetched = Channel::stable;
  } cases[] = {
      {"good", [](Manifest&) {}, "ok"},
      {"format version", [](Manifest& m) { m.v = 2; }, "unsupported release manifest version"},
      {"client ABI", [](Manifest& m) { m.client_only = ClientOnly{4, std::string(64, 'c')}; },
       "unsupported Gen2 client ABI"},
      {"zero baseline", [](Manifest& m) { m.client_only = ClientOnly{5, std::string(64, '0')}; },
       "invalid Gen2 baseline digest"},
      {"upper-case baseline",
       [](Manifest& m) { m.client_only = ClientOnly{5, std::string(64, 'C')}; },
       "invalid Gen2 baseline digest"},
      {"client-only entry", [](Manifest& m) { m.client_only = ClientOnly{5, std::string(64, 'c')}; },
       "ok"},
      {"product", [](Manifest& m) { m.product = "quorvan-mac"; }, "manifest is for another product"},
      {"channel mix", [](Manifest& m) { m.channel = Channel::beta; },
       "manifest was published for another channel"},
      {"source commit", [](Manifest& m) { m.source_commit = std::string(40, 'A'); },
       "invalid release source commit"},
      {"version", [](Manifest& m) { m.version = "2.0"; },
       "invalid release version: invalid semantic version \"2.0\""},
      {"pre-release on stable", [](Manifest& m) { m.version = "2.1.0-beta.1"; },
       "stable releases cannot be prereleases"},
      {"pre-release on beta",
       [](Manifest& m) {
         // The channel is changed here and in the case's fetched value too; changed in one place
         // only, the case would end at the channel mismatch and never reach the version rule.
         m.channel = Channel::beta;
         m.version = "2.1.0-beta.1";
       },
       "ok", Channel::beta},
      {"final version on beta", [](Manifest& m) { m.channel = Channel::beta; }, "ok",
       Channel::beta},
      {"300 s ahead", [](Manifest& m) { m.published_at = kNow + 300; }, "ok"},
      {"301 s ahead", [](Manifest& m) { m.published_at = kNow + 301; },
       "release manifest is from the future"},
      {"expired now", [](Manifest& m) { m.expires_at = kNow; }, "release manifest has expired"},
      {"60 days",
       [](Manifest& m) {
         // The window runs from publication to expiry, not from now: 60 x 86,400 = 5,184,000
         // seconds is the longest accepted, although only 5,183,990 of them are left at kNow.
         m.published_at = kNow - 10;
         m.expires_at = m.published_at + 5'184'000;
       },
       "ok"},
      {"60 days and a second",
       [](Manifest& m) {
         // Same start as the case before with one second more, which is enough for the refusal.
         m.published_at = kNow - 10;
         m.expires_at = m.published_at + 5'184'001;
       },
       "release manifest validity window is too long"},
      {"no window",
       [](Manifest& m) {
         // 100 seconds ahead is within the 300 allowed and the expiry still lies after kNow, so
         // neither of those rules applies. What is left is a window of zero seconds, refused with
         // the same words as one that is too long.
         m.published_at = kNow + 100;
         m.expires_at = kNow + 100;
       },
       "release manifest validity window is too long"},
      {"port 443", [](Manifest& m) { m.installer.url = "https://download.quorvan.com:443/i.exe"; },
       "ok"},
      {"query", [](Manifest& m) { m.installer.url = "https://download.quorvan.com/i.exe?r=2"; },
       "ok"},
      {"capitals", [](Manifest& m) { m.installer.url = "https://DOWNLOAD.Quorvan.com/i.exe"; },
       "ok"},
      {"empty fragment", [](Manifest& m) { m.installer.url = "https://download.quorvan.com/i.exe#"; },
       "manifest URLs use the default port and no fragment"},
      {"other port", [](Manifest& m) { m.notes_url = "https://download.quorvan.com:8443/n"; },
       "manifest URLs use the default port and no fragment"},
      {"http", [](Manifest& m) { m.installer.url = "http://download.quorvan.com/i.exe"; },
       "manifest URLs must use HTTPS"},
      {"credentials", [](Manifest& m) { m.installer.url = "https://a:b@download.quorvan.com/i"; },
       "manifest URLs cannot carry credentials"},
      {"other host", [](Manifest& m) { m.notes_url = "https://evil.example/n"; },
       "manifest URL host evil.example is not an Quorvan download host"},
      {"relative", [](Manifest& m) { m.installer.url = "/i.exe"; },
       "invalid URL in manifest: relative URL without a base"},
      {"largest size", [](Manifest& m) { m.installer.size = 536'870'912; }, "ok"},
      {"too large", [](Manifest& m) { m.installer.size = 536'870'913; },
       "installer size out of range"},
      {"empty", [](Manifest& m) { m.installer.size = 0; }, "installer size out of range"},
      {"upper-case digest", [](Manifest& m) { m.installer.sha256 = std::string(64, 'B'); },
       "installer hash must be lowercase SHA-256 hex"},
      {"short digest", [](Manifest& m) { m.installer.sha256 = std::string(63, 'b'); },
       "installer hash must be lowercase SHA-256 hex"},
      {"lower-case thumbprint",
       [](Manifest& m) { m.authenticode_thumbprints = {std::string(40, 'a')}; },
       "manifest needs one to four uppercase Authenticode thumbprints"},
      {"no thumbprint", [](Manifest& m) { m.authenticode_thumbprints.clear(); },
       "manifest needs one to four uppercase Authenticode thumbprints"},
      {"five thumbprints",
       [](Manifest& m) { m.authenticode_thumbprints.assign(5, std::string(test::kThumbprint)); },
       "manifest needs one to four uppercase Authenticode thumbprints"},
      {"a thumbprint twice",
       [](Manifest& m) { m.authenticode_thumbprints.assign(2, std::string(test::kThumbprint)); },
       "ok"},
      {"minimum", [](Manifest& m) { m.min_installed_version = "1.x"; },
       "invalid minimum installed version: invalid semantic version \"1.x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manifest for each case, so that no change carries over to the next.
    Manifest manifest = test::good_manifest();
    c.change(manifest);
    EXPECT_EQ(verdict(c.fetched, test::signed_envelope(manifest)), c.expected);
  }
}

// Here the manifest's fields are good, apart from the last case, and the envelope around them is
// altered: its size, key id, encoding and signature.
TEST(ManifestVerification, TheEnvelopeAndItsSignature) {
  const std::string manifest_json = base::json::write_json(test::good_manifest());
  const std::string good = test::envelope_of(manifest_json);
  // Rebuilds an envelope from its three parts, so that a case can replace one and keep the other
  // two as they were signed.
  const auto with = [&](std::string kid, std::string manifest, std::string signature) {
    return base::json::write_json(Envelope{std::move(kid), std::move(manifest), std::move(signature)});
  };
  // The good envelope is read back to get at its encoded parts, which the cases then alter one at
  // a time.
  const auto envelope = base::json::read_json<Envelope>(good).value();
  // A signature by the right key, but over the manifest JSON alone. Its refusal shows that the
  // signed message is not just the JSON, so a signature the key made over the bare text cannot be
  // used in an envelope.
  const std::string bare_signature = [&] {
    const auto s = test::manifest_signer().sign(manifest_json);
    return test::base64url({reinterpret_cast<const char*>(s.data()), s.size()});
  }();
  std::string padded_to_limit = good;
  // Spaces after the JSON value are allowed by the format, so this document reaches the limit
  // exactly without changing its meaning. It relies on the good envelope being shorter than the
  // limit, since resize would otherwise cut it.
  padded_to_limit.resize(kMostEnvelopeBytes, ' ');
  // A signature of 64 bytes takes 86 base64url characters without padding, so an added "=" is
  // reported at offset 86. Its first 84 characters decode cleanly to 63 bytes, so that case fails
  // as an invalid signature and not as bad encoding. In the last case the signature is good, and
  // the error comes from parsing the signed text.
  const struct {
    std::string name;
    std::string document;
    std::string expected;
  } cases[] = {
      {"16384 bytes", padded_to_limit, "ok"},
      {"16385 bytes", padded_to_limit + " ", "release manifest too large"},
      {"not JSON", "{", "malformed release manifest: EOF while parsing an object at line 1 column 1"},
      {"kid in other case", with("TEST-1-20260101", envelope.manifest, envelope.signature),
       "release manifest signed by an unknown key"},
      {"padding", with(envelope.kid, envelope.manifest + "=", envelope.signature),
       "release manifest is not base64url: base64 symbol not allowed at offset " +
           std::to_string(envelope.manifest.size())},
      {"standard alphabet", with(envelope.kid, "+" + envelope.manifest.substr(1), envelope.signature),
       "release manifest is not base64url: base64 symbol not allowed at offset 0"},
      {"slash", with(envelope.kid, "/" + envelope.manifest.substr(1), envelope.signature),
       "release manifest is not base64url: base64 symbol not allowed at offset 0"},
      {"signature alphabet", with(envelope.kid, envelope.manifest, envelope.signature + "="),
       "release manifest signature is not base64url: base64 symbol not allowed at offset 86"},
      {"no domain", with(envelope.kid, envelope.manifest, bare_signature),
       "release manifest signature is invalid"},
      {"63 bytes", with(envelope.kid, envelope.manifest, envelope.signature.substr(0, 84)),
       "release manifest signature is invalid"},
      {"other bytes", with(envelope.kid, test::base64url(manifest_json + " "), envelope.signature),
       "release manifest signature is invalid"},
      {"signed but malformed", test::envelope_of(R"({"v":1})"),
       "malformed signed manifest: missing field `product` at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(Channel::stable, c.document), c.expected);
  }
}

TEST(ManifestKeyList, ParsesOneToFourUsableKeys) {
  // 32 bytes encode to 43 characters without padding, which is why the case with an added "="
  // names offset 43.
  const std::string key = test::base64url(
      {reinterpret_cast<const char*>(test::manifest_signer().public_key().data()), 32});
  // A second, freshly made key, for cases that need two different ones.
  const std::string other = [] {
    auto pair = platform::Ed25519KeyPair::generate();
    return test::base64url({reinterpret_cast<const char*>(pair.value().public_key().data()), 32});
  }();
  // The encoding with y = 1, little-endian: a first byte of 1 and 31 zeros. It is not all zero, so
  // it gets past that check and is refused by the one after.
  std::string identity(32, '\0');
  identity[0] = 1;
  // Joins entries with commas, with none before the first.
  const auto list = [](std::initializer_list<std::string> entries) {
    std::string out;
    for (const auto& e : entries) out += (out.empty() ? "" : ",") + e;
    return out;
  };
  // In the first case the text splits at its commas into four pieces, two of them blank; those are
  // skipped and two keys remain. Blanks around an entry are dropped, but one before the colon
  // belongs to the id and makes it invalid. An id of 15 characters passes and one of 17 does not,
  // and the reserved prefixes are matched in either letter case. The list of five repeats a key,
  // and the repetition is reported rather than the count.
  const struct {
    std::string text;
    std::string expected;  // the count of keys, or the error
  } cases[] = {
      {" prod-1-20260101:" + key + " ,, , b_2:" + other + " ", "2"},
      {"", "between one and four manifest keys are required"},
      {list({"a:" + key, "b:" + other, "c:" + key, "d:" + key, "e:" + key}), "duplicate manifest key"},
      {"prod", "manifest key needs kid:key"},
      {"prod :" + key, "invalid manifest key id"},
      {"prod-1-2026010100:" + key, "invalid manifest key id"},
      {"GEN2Q-x:" + key, "manifest key id GEN2Q-x is reserved for test"},
      {"gen2beta-1:" + key, "manifest key id gen2beta-1 is reserved for test"},
      {"Isolated-Offline:" + key, "manifest key id Isolated-Offline is reserved for test"},
      {"a:" + key + "=", "manifest key is not base64url: base64 symbol not allowed at offset 43"},
      {"a:" + test::base64url(std::string(31, 'k')), "manifest key must be 32 bytes"},
      {"a:" + test::base64url(std::string(32, '\0')), "manifest key is all zero"},
      {"a:" + test::base64url(identity), "manifest key has too little entropy"},
      {"a:" + key + ",a:" + other, "duplicate manifest key id"},
      {"a:" + key + ",b:" + key, "duplicate manifest key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto keys = parse_manifest_keys(c.text);
    EXPECT_EQ(keys.ok() ? std::to_string(keys.value().size()) : keys.error().message, c.expected);
  }
  // Five different keys under five different ids, because a repeated key or id would be refused as
  // a duplicate before the count is looked at.
  std::string five;
  for (int i = 0; i < 5; ++i) {
    auto pair = platform::Ed25519KeyPair::generate();
    five += (i == 0 ? "" : ",") + std::string("k") + std::to_string(i) + ":" +
            test::base64url({reinterpret_cast<const char*>(pair.value().public_key().data()), 32});
  }
  EXPECT_EQ(parse_manifest_keys(five).error().message,
            "between one and four manifest keys are required");
}

// Parsing a point is not enough for a usable key: points of small order and values of y not
// reduced modulo p = 2^255 - 19 must be refused too.
TEST(Ed25519KeyCheck, AcceptsRealKeysAndRefusesSmallOrderAndSecondEncodings) {
  // Several random pairs, so that a check that wrongly refuses part of the real keys is likely to
  // show.
  for (int i = 0; i < 32; ++i) {
    auto pair = platform::Ed25519KeyPair::generate();
    EXPECT_TRUE(is_valid_ed25519_key(pair.value().public_key()));
  }
  std::array<std::uint8_t, 32> bytes{};
  EXPECT_FALSE(is_valid_ed25519_key(bytes));  // y = 0
  bytes[0] = 1;
  EXPECT_FALSE(is_valid_ed25519_key(bytes));  // the identity
  // The bytes are little-endian and the top bit of the last one is the sign of x, so p itself is
  // ED, then thirty FF, then 7F. The cases below change only the first byte: EC gives p - 1, EE
  // gives p + 1.
  bytes.fill(0xFF);
  bytes[31] = 0x7F;
  bytes[0] = 0xEC;
  EXPECT_FALSE(is_valid_ed25519_key(bytes));  // p - 1
  bytes[0] = 0xED;
  EXPECT_FALSE(is_valid_ed25519_key(bytes));  // y = p, a second encoding of 0
  bytes[0] = 0xEE;
  EXPECT_FALSE(is_valid_ed25519_key(bytes));  // y = p + 1, a second encoding of 1
  // A point on the curve in its proper encoding, so only a check of its order can refuse it.
  const std::array<std::uint8_t, 32> order_eight = {
      0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
      0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
      0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a};
  EXPECT_FALSE(is_valid_ed25519_key(order_eight));
  auto flipped = order_eight;
  // Sets the sign bit of x, which gives the negated point; it has the same order and must be
  // refused as well.
  flipped[31] |= 0x80;
  EXPECT_FALSE(is_valid_ed25519_key(flipped));
  // One byte short: the length is checked too, as the function takes a span of any size.
  EXPECT_FALSE(is_valid_ed25519_key(std::span(order_eight).first(31)));
  // y = 3 has an x on the curve, y = 2 and y = 7 have none.
  for (const auto& [y, on_curve] : {std::pair{2, false}, {3, true}, {7, false}}) {
    std::array<std::uint8_t, 32> small{};
    small[0] = static_cast<std::uint8_t>(y);
    EXPECT_EQ(is_valid_ed25519_key(small), on_curve) << y;
    // Only the sign of x changes, and y decides whether an x exists, so the answer must stay the
    // same. The -y in the message merely tells this check from the one above.
    small[31] = 0x80;
    EXPECT_EQ(is_valid_ed25519_key(small), on_curve) << -y;
  }
}

// Signs a manifest and passes it through the real verification, so the tests below work on a
// result obtained as the updater's check gives it. The channel is used both in the manifest and
// for the request, and the sequence is set before signing.
VerifiedManifest verified(Channel channel, std::string version, std::uint64_t sequence = 7) {
  Manifest m = test::good_manifest(channel, version);
  m.sequence = sequence;
  auto v = verify_release_manifest(test::test_keys(), channel, test::signed_envelope(m), kNow);
  EXPECT_TRUE(v.ok()) << v.error().message;
  return std::move(v).value();
}

// Each case spoils one condition and leaves the others good, so the result names the rule that was
// broken.
TEST(ReleaseAssessment, InItsOrder) {
  const auto installed = *quorvan_enrollment::parse_semantic_version("1.5.0");
  const std::vector<std::string> trusted = {std::string(test::kThumbprint)};
  // The third argument is the lowest sequence still accepted. The manifest has 7, so 7 is offered
  // and 8 in the next case makes it an older one.
  EXPECT_EQ(assess_release(installed, verified(Channel::stable, "2.0.0"), 7, trusted),
            ReleaseAssessment::Offer);
  EXPECT_EQ(assess_release(installed, verified(Channel::stable, "2.0.0"), 8, trusted),
            ReleaseAssessment::OlderSequence);
  // With no trusted thumbprint, not even a newer version with a good signature is offered.
  EXPECT_EQ(assess_release(installed, verified(Channel::stable, "2.0.0"), 7, {}),
            ReleaseAssessment::UntrustedSigner);
  // The same version as the installed one is not an update; a lowest sequence of 0 keeps the
  // sequence rule out of it.
  EXPECT_EQ(assess_release(installed, verified(Channel::stable, "1.5.0"), 0, trusted),
            ReleaseAssessment::NotNewer);
  auto minimum = verified(Channel::stable, "2.0.0");
  // Changed after verification, which is enough here because the assessment reads the field from
  // the manifest it is given. Installed 1.5.0 is below 1.6.0 and is refused; a minimum equal to
  // the installed version is met.
  minimum.manifest.min_installed_version = "1.6.0";
  EXPECT_EQ(assess_release(installed, minimum, 0, trusted), ReleaseAssessment::BelowMinimum);
  minimum.manifest.min_installed_version = "1.5.0";
  EXPECT_EQ(assess_release(installed, minimum, 0, trusted), ReleaseAssessment::Offer);
}

TEST(ReleaseChoice, HigherVersionThenStable) {
  // Nothing to choose from gives a null pointer, which a caller has to expect.
  EXPECT_EQ(pick_best_release({}), nullptr);
  // The result points into the list that was passed, so the list must outlive it; the lists are
  // named variables here and the elements are compared by address.
  const std::vector<VerifiedManifest> same = {verified(Channel::stable, "2.0.0"),
                                              verified(Channel::beta, "2.0.0")};
  EXPECT_EQ(pick_best_release(same), &same[0]);
  // 2.1.0-beta.1 is above 2.0.0 because the minor number decides before the pre-release part is
  // considered, so a beta wins over stable when its version is higher.
  const std::vector<VerifiedManifest> newer_beta = {verified(Channel::stable, "2.0.0"),
                                                    verified(Channel::beta, "2.1.0-beta.1")};
  EXPECT_EQ(pick_best_release(newer_beta), &newer_beta[1]);
  // The equal versions again in reverse order: stable still wins, now at index 1, so the choice
  // does not depend on position.
  const std::vector<VerifiedManifest> beta_first = {verified(Channel::beta, "2.0.0"),
                                                    verified(Channel::stable, "2.0.0")};
  EXPECT_EQ(pick_best_release(beta_first), &beta_first[1]);
}

}  // namespace
}  // namespace quorvan::quorvan_update
