// The install authorization exchange: the credential record's every field checked, the echo of
// the challenge exact, and on a pipe the one answer frame of the expected user taken only when
// the client then closed its end.

#include "quorvan_enrollment/enrollment/install_authorization.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "api_types/pipe/pipe_frame.hpp"
#include "base/hex.hpp"
#include "base/json/record.hpp"
#include "platform/security/crypto.hpp"
#include "quorvan_migration/operations/pipe_frame.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using namespace std::chrono_literals;
using Variant = MigrationError::Variant;
namespace m = quorvan::migration;

constexpr std::string_view kPipe = "\\\\.\\pipe\\Quorvan.Gen2.InstallAuthorization.v1";

std::array<std::uint8_t, 32> private_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  return key;
}

std::string public_key_text(const std::array<std::uint8_t, 32>& key) {
  auto public_key = platform::x25519_public_key(key);
  EXPECT_TRUE(public_key.ok());
  return public_key.ok() ? base::base64_encode(public_key.value()) : std::string();
}

struct Fields {
  std::string schema = "1";
  std::string account = "acct_0123456789abcdef0123456789abcdef";
  std::string public_key = public_key_text(private_key());
  std::string private_key_text = base::base64_encode(private_key());
  std::string bearer = "bearer-token";
  std::string assertion = "assertion";
};

std::string wire(const Fields& f) {
  return R"({"schema":)" + f.schema + R"(,"account":")" + f.account +
         R"(","installation_public_key":")" + f.public_key +
         R"(","installation_private_key":")" + f.private_key_text + R"(","bearer":")" +
         f.bearer + R"(","connect_assertion":")" + f.assertion + R"("})";
}

m::InstallationChallenge challenge() {
  m::InstallationChallenge c;
  c.schema = 1;
  c.installation.fill(1);
  c.transaction.fill(2);
  c.candidate.fill(3);
  c.boot.fill(4);
  c.nonce.fill(5);
  return c;
}

std::vector<std::uint8_t> bound(const m::InstallationChallenge& echo, const std::string& w) {
  const std::string text = R"({"challenge":)" + m::write_record(echo) + R"(,"authorization":)" +
                           w + "}";
  return {text.begin(), text.end()};
}

TEST(InstallAuthorization, AcceptsAnExactEchoAndRewritesTheRecordCompact) {
  Fields f;
  auto body = bound(challenge(), wire(f));
  auto checked = check_bound_authorization(body, challenge());
  ASSERT_TRUE(checked.ok()) << checked.error().debug();
  EXPECT_EQ(checked.value().text(), wire(f));
  EXPECT_EQ(checked.value().private_key(), private_key());
  EXPECT_TRUE(body.empty());
  // Any text with spaces between its tokens is re-written without them.
  std::string spaced = wire(f);
  spaced.insert(1, " ");
  auto spaced_body = bound(challenge(), spaced);
  auto rewritten = check_bound_authorization(spaced_body, challenge());
  ASSERT_TRUE(rewritten.ok());
  EXPECT_EQ(rewritten.value().text(), wire(f));
}

TEST(InstallAuthorization, RefusesEveryCredentialFieldOutOfRule) {
  auto field = [](auto change) {
    Fields f;
    change(f);
    return f;
  };
  std::array<std::uint8_t, 32> zero{};
  // A key whose public key's standard text holds '+' or '/', for the URL-safe alphabet case.
  std::array<std::uint8_t, 32> slashed = private_key();
  std::string slashed_public;
  for (std::uint8_t seed = 0; slashed_public.find_first_of("+/") == std::string::npos; ++seed) {
    slashed[5] = static_cast<std::uint8_t>(seed + 100);  // not a byte the clamping masks
    slashed_public = public_key_text(slashed);
  }
  std::string url_safe = slashed_public;
  for (auto& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string trailing_bit = base::base64_encode(private_key());
  trailing_bit[42] = trailing_bit[42] == 'A' ? 'B' : static_cast<char>(trailing_bit[42] ^ 1);

  struct Case {
    const char* name;
    Fields fields;
    bool accepted;
  };
  const Case cases[] = {
      {"schema 2", field([](Fields& f) { f.schema = "2"; }), false},
      {"upper-case account",
       field([](Fields& f) { f.account = "acct_0123456789ABCDEF0123456789ABCDEF"; }), false},
      {"31 digits", field([](Fields& f) { f.account.pop_back(); }), false},
      {"bearer of 8,192", field([](Fields& f) { f.bearer = std::string(8192, 'b'); }), true},
      {"bearer of 8,193", field([](Fields& f) { f.bearer = std::string(8193, 'b'); }), false},
      {"bearer with a tab", field([](Fields& f) { f.bearer = "a\tb"; }), false},
      {"bearer with 0x7F", field([](Fields& f) { f.bearer = "a\x7f"; }), false},
      {"bearer with UTF-8 letters", field([](Fields& f) { f.bearer = "caf\xc3\xa9"; }), true},
      {"empty assertion", field([](Fields& f) { f.assertion = ""; }), false},
      {"key without padding",
       field([](Fields& f) { f.private_key_text.pop_back(); }), false},
      {"key with a trailing bit", field([&](Fields& f) { f.private_key_text = trailing_bit; }),
       false},
      {"zero key",
       field([&](Fields& f) {
         f.private_key_text = base::base64_encode(zero);
         f.public_key = public_key_text(zero);
       }),
       false},
      {"another public key",
       field([&](Fields& f) { f.public_key = public_key_text(slashed); }), false},
      {"URL-safe public key",
       field([&](Fields& f) {
         f.private_key_text = base::base64_encode(slashed);
         f.public_key = url_safe;
       }),
       false},
      {"standard public key with + or /",
       field([&](Fields& f) {
         f.private_key_text = base::base64_encode(slashed);
         f.public_key = slashed_public;
       }),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_wire_credentials(wire(c.fields));
    if (c.accepted) {
      EXPECT_TRUE(checked.ok()) << checked.error().debug();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().variant(), Variant::Authorization);
    }
  }
}

TEST(InstallAuthorization, RefusesAnEchoThatIsNotTheChallenge) {
  auto nonce = challenge();
  nonce.nonce[15] ^= 1;
  auto schema = challenge();
  schema.schema = 2;
  auto zero_boot = challenge();
  zero_boot.boot = {};
  struct Case {
    const char* name;
    m::InstallationChallenge sent;
    m::InstallationChallenge echo;
  };
  const Case cases[] = {
      {"nonce", challenge(), nonce},
      {"schema 2", challenge(), schema},
      {"zero boot in both", zero_boot, zero_boot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = bound(c.echo, wire(Fields{}));
    auto checked = check_bound_authorization(body, c.sent);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().variant(), Variant::Authorization);
    EXPECT_TRUE(body.empty());
  }
  std::vector<std::uint8_t> extra_key = bound(challenge(), wire(Fields{}));
  extra_key.pop_back();
  const std::string tail = R"(,"more":1})";
  extra_key.insert(extra_key.end(), tail.begin(), tail.end());
  EXPECT_FALSE(check_bound_authorization(extra_key, challenge()).ok());
}

class InstallAuthorizationPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = create_install_authorization_pipe(own_user());
    ASSERT_TRUE(server.ok()) << server.error().debug();
    server_.emplace(std::move(server.value()));
  }

  // The client: reads the challenge, writes `frames` and closes its end (or, with `hold`,
  // keeps it open until the server is done).
  std::thread client(std::vector<std::uint8_t> frames, bool hold = false) {
    return std::thread([this, frames = std::move(frames), hold] {
      auto pipe = platform::NamedPipeClient::open(kPipe, 0xC0000000,
                                                  std::chrono::steady_clock::now() + 10s);
      if (!pipe.ok()) return;
      auto got = m::receive_pipe_frame_within_timeout(pipe.value(), 4096);
      challenge_seen_ = got.ok();
      if (!got.ok()) return;
      (void)pipe.value().write_all(frames, std::chrono::steady_clock::now() + 10s);
      if (hold) {
        std::vector<std::uint8_t> rest(1);
        (void)pipe.value().read_exact(rest, std::chrono::steady_clock::now() + 30s);
      }
    });
  }

  static std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& body,
                                          std::optional<std::uint32_t> length = std::nullopt) {
    const auto header = api_types::pipe_frame_header(length.value_or(static_cast<std::uint32_t>(body.size())));
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  platform::Sid own_user() { return platform::account_sid_for_uid(::getuid()); }

  test::TemporaryMachine machine_;
  std::optional<platform::NamedPipeServer> server_;
  bool challenge_seen_ = false;
};

TEST_F(InstallAuthorizationPipe, TakesTheOneAnswerOfTheSetupUser) {
  auto answering = client(framed(bound(challenge(), wire(Fields{}))));
  auto got = serve_install_authorization(*server_, 10s, own_user(), challenge());
  answering.join();
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(got.value().text(), wire(Fields{}));
  EXPECT_EQ(got.value().private_key(), private_key());
}

// One instance only, for a well-formed user: a name someone already serves is not taken over.
TEST_F(InstallAuthorizationPipe, IsTheFirstAndOnlyInstanceOfItsName) {
  EXPECT_EQ(kInstallAuthorizationPipe, kPipe);
  auto second = create_install_authorization_pipe(own_user());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), MigrationError::Untrusted);
  server_.reset();
  auto no_user = create_install_authorization_pipe(platform::Sid{1, 5, 0});
  ASSERT_FALSE(no_user.ok());
  EXPECT_EQ(no_user.error(), MigrationError::Untrusted);
  EXPECT_TRUE(create_install_authorization_pipe(own_user()).ok());
}

TEST_F(InstallAuthorizationPipe, AnotherUserGetsNoChallenge) {
  auto answering = client(framed(bound(challenge(), wire(Fields{}))));
  auto got = serve_install_authorization(*server_, 10s, platform::account_sid_for_uid(61999),
                                         challenge());
  server_->disconnect();
  answering.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().variant(), Variant::Authorization);
  EXPECT_FALSE(challenge_seen_);
}

TEST_F(InstallAuthorizationPipe, RefusesFramesOutOfRule) {
  const auto good = framed(bound(challenge(), wire(Fields{})));
  auto two = good;
  two.insert(two.end(), good.begin(), good.end());
  auto extra_byte = good;
  extra_byte.push_back('x');
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frames;
  };
  const Case cases[] = {
      {"32,769 announced", framed({}, 32769)},
      {"0 announced", framed({}, 0)},
      {"a second frame", two},
      {"a further byte", extra_byte},
      {"a short body", framed({'{'}, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answering = client(c.frames);
    auto got = serve_install_authorization(*server_, 10s, own_user(), challenge());
    server_->disconnect();
    answering.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().variant(), Variant::Authorization);
  }
}

TEST_F(InstallAuthorizationPipe, AClientThatKeepsThePipeOpenEndsAsPending) {
  auto answering = client(framed(bound(challenge(), wire(Fields{}))), true);
  auto got = serve_install_authorization(*server_, 10s, own_user(), challenge());
  server_->disconnect();
  answering.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().variant(), Variant::PendingOperation);
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
