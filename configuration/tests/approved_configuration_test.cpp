#include "v1_data_plane/approved_configuration.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "testing/fixtures/approved_configuration_fixture.hpp"

namespace quorvan::v1_data_plane {
namespace {

using testing::GameShape;
using testing::PayloadShape;
using testing::Signer;

std::string outcome(const base::Result<VerifiedConfiguration>& result) {
  return result.ok() ? std::string("ok") : result.error().message;
}

GameShape game(std::string slug) {
  GameShape g;
  g.executables = {slug + ".exe"};
  g.slug = std::move(slug);
  return g;
}

struct PayloadCase {
  const char* name;
  std::function<void(PayloadShape&)> change;
  const char* expected;  // "ok", a reason, or the start of a reader message
};

TEST(VerifyApprovedConfiguration, PayloadRulesGiveTheirReasons) {
  const std::vector<PayloadCase> cases = {
      {"sound", [](PayloadShape&) {}, "ok"},
      {"schema 2", [](PayloadShape& s) { s.schema = 2; },
       "configuration baseline/version/lifetime"},
      {"other baseline", [](PayloadShape& s) { s.baseline = "ffff"; },
       "configuration baseline/version/lifetime"},
      {"sequence below minimum", [](PayloadShape& s) { s.sequence = 0; },
       "configuration baseline/version/lifetime"},
      {"expires at issue", [](PayloadShape& s) { s.expires_at = s.issued_at; },
       "configuration baseline/version/lifetime"},
      {"lifetime one above maximum",
       [](PayloadShape& s) { s.expires_at = s.issued_at + 2'678'401; },
       "configuration baseline/version/lifetime"},
      {"lifetime at maximum", [](PayloadShape& s) { s.expires_at = s.issued_at + 2'678'400; },
       "ok"},
      {"catalogue version differs", [](PayloadShape& s) { s.catalogue_version = 4; },
       "configuration catalogue bounds"},
      {"catalogue updated after issue", [](PayloadShape& s) { s.updated_at = s.issued_at + 1; },
       "configuration catalogue bounds"},
      {"approval count differs", [](PayloadShape& s) { s.approvals_json = "[]"; },
       "configuration catalogue bounds"},
      {"empty catalogue", [](PayloadShape& s) { s.games.clear(); }, "ok"},
      {"upper-case slug", [](PayloadShape& s) { s.games[0] = game("Alpha"); },
       "configuration game identity"},
      {"repeated slug", [](PayloadShape& s) { s.games.push_back(s.games[0]); },
       "configuration game identity"},
      {"executables out of matcher order",
       [](PayloadShape& s) {
         s.games[0].matchers_json =
             R"([{"executable":"a.exe","path_contains":"x"},{"executable":"b.exe","path_contains":"x"}])";
         s.games[0].executables = {"b.exe", "a.exe"};
       },
       "configuration executable/matcher mismatch"},
      {"command-line matcher",
       [](PayloadShape& s) {
         s.games[0].matchers_json =
             R"([{"executable":"alpha.exe","command_line_contains":["-x"]}])";
       },
       "alpha.exe is identified by its command line or parent process, which the path-scoped "
       "development WFP driver cannot enforce; refusing to route it"},
      {"second approval for one slug",
       [](PayloadShape& s) {
         s.games.push_back(game("beta"));
         s.games[1].approval_slug = "alpha";
       },
       "configuration game approval"},
      {"zero compatibility digest",
       [](PayloadShape& s) { s.games[0].compatibility_json = testing::bytes_json(Bytes32{}); },
       "configuration game approval"},
      {"exact with mapped address",
       [](PayloadShape& s) {
         s.games[0].destinations_json = R"({"kind":"exact","sockets":["[::ffff:8.8.8.8]:443"]})";
       },
       "configuration destination bounds"},
      {"exact in dotted form",
       [](PayloadShape& s) {
         s.games[0].destinations_json = R"({"kind":"exact","sockets":["8.8.8.8:443"]})";
       },
       "ok"},
      {"exact on port 25",
       [](PayloadShape& s) {
         s.games[0].destinations_json = R"({"kind":"exact","sockets":["8.8.8.8:25"]})";
       },
       "configuration destination bounds"},
      {"exact duplicate",
       [](PayloadShape& s) {
         s.games[0].destinations_json =
             R"({"kind":"exact","sockets":["8.8.8.8:443","8.8.8.8:443"]})";
       },
       "configuration destination bounds"},
      {"exact empty",
       [](PayloadShape& s) { s.games[0].destinations_json = R"({"kind":"exact","sockets":[]})"; },
       "configuration destination bounds"},
      {"exact with scope id",
       [](PayloadShape& s) {
         s.games[0].destinations_json = R"({"kind":"exact","sockets":["[2001:4860::8888%3]:443"]})";
       },
       "configuration destination bounds"},
      {"exact with extra member",
       [](PayloadShape& s) {
         s.games[0].destinations_json = R"({"kind":"exact","sockets":["8.8.8.8:443"],"x":1})";
       },
       "unknown field `x`"},
      {"dynamic with extra member",
       [](PayloadShape& s) {
         s.games[0].destinations_json = R"({"kind":"dynamic_public_ip","note":"any"})";
       },
       "ok"},
      {"unknown kind", [](PayloadShape& s) { s.games[0].destinations_json = R"({"kind":"any"})"; },
       "unknown variant `any`"},
      {"misspelt member", [](PayloadShape& s) { s.extra_members = R"(,"approvalz":[])"; },
       "unknown field `approvalz`"},
  };
  Signer signer;
  for (const auto& c : cases) {
    PayloadShape shape;
    c.change(shape);
    const std::string got =
        outcome(verify_approved_configuration(signer.envelope(shape), signer.authority()));
    EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected) << c.name << ": " << got;
  }
}

TEST(VerifyApprovedConfiguration, CatalogueHoldsAtMost512Games) {
  Signer signer;
  PayloadShape shape;
  shape.games.clear();
  for (int i = 0; i < 513; ++i) shape.games.push_back(game("g" + std::to_string(i)));
  EXPECT_EQ(outcome(verify_approved_configuration(signer.envelope(shape), signer.authority())),
            "configuration catalogue bounds");
  shape.games.pop_back();
  EXPECT_EQ(outcome(verify_approved_configuration(signer.envelope(shape), signer.authority())),
            "ok");
}

TEST(VerifyApprovedConfiguration, EnvelopeRulesGiveTheirReasons) {
  Signer signer;
  const std::string payload = signer.payload(PayloadShape{});
  const std::string sound = signer.envelope(payload);
  std::string upper_key = signer.authority().key_id;
  upper_key[0] = 'T';
  std::string domain_message(kConfigurationSignatureDomain);
  domain_message.push_back('\0');
  domain_message += payload;
  std::string short_signature = sound;
  short_signature.replace(short_signature.rfind(','), short_signature.size(), "]}");
  // The payload's escapes are decoded before the signature is checked.
  std::string escaped = sound;
  escaped.replace(escaped.find("alpha.exe"), 1, "\\u0061");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {sound, "ok"},
      {sound + "\n", "ok"},
      {sound + "x", "trailing characters at line 1"},
      {"", "configuration envelope bound"},
      {"{", "EOF while parsing an object"},
      {signer.envelope_signed_over(payload, domain_message, upper_key), "configuration signer"},
      {short_signature, "configuration signer"},
      {signer.envelope_signed_over(payload, payload, signer.authority().key_id),
       "configuration signature"},
      {escaped, "ok"},
  };
  for (const auto& [input, expected] : cases) {
    const std::string got = outcome(verify_approved_configuration(input, signer.authority()));
    EXPECT_EQ(got.substr(0, expected.size()), expected) << input.substr(0, 40) << ": " << got;
  }
}

TEST(VerifyApprovedConfiguration, EnvelopeBoundIsEightMebibytes) {
  Signer signer;
  std::string envelope = signer.envelope(PayloadShape{});
  envelope.resize(kEnvelopeLimit, ' ');
  auto at_bound = verify_approved_configuration(envelope, signer.authority());
  ASSERT_TRUE(at_bound.ok()) << at_bound.error().message;
  envelope.push_back(' ');
  EXPECT_EQ(outcome(verify_approved_configuration(envelope, signer.authority())),
            "configuration envelope bound");
}

TEST(VerifyApprovedConfiguration, AuthorityIsCheckedFirst) {
  Signer signer;
  const std::string envelope = signer.envelope(PayloadShape{});
  const std::vector<std::pair<std::function<void(Authority&)>, std::string>> cases = {
      {[](Authority& a) { a.baseline = ""; }, "configuration authority identity"},
      {[](Authority& a) { a.key_id = "key id"; }, "configuration authority identity"},
      {[](Authority& a) { a.key_id = std::string(97, 'k'); }, "configuration authority identity"},
      {[](Authority& a) { a.public_key = {}; }, "configuration authority bounds"},
      {[](Authority& a) { a.minimum_sequence = 0; }, "configuration authority bounds"},
      {[](Authority& a) { a.maximum_lifetime_seconds = 59; }, "configuration authority bounds"},
      {[](Authority& a) { a.permit_sha256 = {}; }, "configuration authority bounds"},
  };
  for (const auto& [change, expected] : cases) {
    Authority authority = signer.authority();
    change(authority);
    EXPECT_EQ(outcome(verify_approved_configuration(envelope, authority)), expected);
    EXPECT_EQ(outcome(verify_approved_configuration("", authority)), expected);
  }
}

TEST(VerifyApprovedConfiguration, ResultCarriesPayloadDigestAndParsedRecord) {
  Signer signer;
  PayloadShape shape;
  shape.games[0].destinations_json = R"({"kind":"exact","sockets":["[2001:4860::8888]:53"]})";
  const std::string payload = signer.payload(shape);
  auto verified = verify_approved_configuration(signer.envelope(payload), signer.authority());
  ASSERT_TRUE(verified.ok()) << verified.error().message;
  EXPECT_EQ(verified->payload_sha256, platform::sha256(payload));
  EXPECT_EQ(verified->configuration.sequence, 5u);
  ASSERT_EQ(verified->configuration.approvals.size(), 1u);
  const auto& exact =
      std::get<Destinations::Exact>(verified->configuration.approvals[0].destinations.value);
  ASSERT_EQ(exact.sockets.size(), 1u);
  EXPECT_EQ(exact.sockets[0].socket.port, 53);
  EXPECT_TRUE(exact.sockets[0].socket.ip.v6);
}

}  // namespace
}  // namespace quorvan::v1_data_plane
