// The full update's download against a fixture API host on 127.0.0.1: only the approved setup,
// of the approved length and digest, is ever handed on, and a wrong length is refused before its
// body is taken.

#include "quorvan_launcher/full_update_download.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "testing/fixtures/fixture_backend.hpp"

namespace quorvan::quorvan_launcher {
namespace {

constexpr std::string_view kTicket = "0123456789abcdef0123456789abcdef";

class FullUpdateDownload : public ::testing::Test {
 protected:
  FullUpdateDownload() {
    approved_.length = setup_.size();
    approved_.sha256 = base::hex_encode(platform::sha256(setup_));
    approved_.api = {backend_.host(), backend_.port(), backend_.ca_pem()};
  }
  // Every request is answered with `response`; the last request is kept.
  void answer(testing::FixtureResponse response) {
    backend_.route("POST", std::string(kFullUpdatePath),
                   [this, response](const testing::FixtureRequest& request) {
                     last_ = request;
                     return response;
                   });
  }
  testing::FixtureResponse body(std::string text) const {
    testing::FixtureResponse response;
    response.body = std::move(text);
    return response;
  }

  const std::string setup_ = std::string(100'000, 's') + "the approved setup";
  testing::FixtureBackend backend_;
  ApprovedSetup approved_;
  testing::FixtureRequest last_;
};

TEST_F(FullUpdateDownload, TheApprovedSetupIsFetchedWithTheTicket) {
  answer(body(setup_));
  auto downloaded = download_full_update(kTicket, approved_);
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().message;
  EXPECT_EQ(downloaded.value(), setup_);
  EXPECT_EQ(last_.method, "POST");
  EXPECT_EQ(last_.headers["x-quorvan-update-ticket"], kTicket);
  EXPECT_TRUE(last_.body.empty());
}

TEST_F(FullUpdateDownload, AnythingButTheApprovedSetupIsRefused) {
  std::string other = setup_;
  other.back() = 'X';
  testing::FixtureResponse chunked = body(setup_);
  chunked.chunked = true;
  testing::FixtureResponse longer = body(setup_ + "!");
  testing::FixtureResponse declared_only;
  declared_only.declared_length_only = setup_.size() + 1;
  testing::FixtureResponse missing = body("no such ticket");
  missing.status = 404;
  testing::FixtureResponse unavailable = body(setup_);
  unavailable.status = 503;
  testing::FixtureResponse moved = body("");
  moved.status = 302;
  moved.headers["Location"] = "https://elsewhere.example/setup.exe";
  testing::FixtureResponse cut = body(setup_);
  cut.cut_body = true;
  const struct {
    std::string what;
    testing::FixtureResponse response;
    std::string error;  // the start of the error text
  } cases[] = {
      {"other content of the same length", body(other),
       "full update does not match the approved release"},
      {"no declared length", chunked, "unexpected full update length"},
      {"a longer body", longer, "unexpected full update length"},
      {"a longer declared length", declared_only, "unexpected full update length"},
      {"not found", missing, "full update download refused with status 404"},
      {"unavailable", unavailable, "full update download refused with status 503"},
      {"a redirect, not followed", moved, "unexpected full update length"},
      {"a body cut short", cut, "full update download failed"},
  };
  for (const auto& c : cases) {
    answer(c.response);
    auto downloaded = download_full_update(kTicket, approved_);
    ASSERT_FALSE(downloaded.ok()) << c.what;
    EXPECT_EQ(downloaded.error().message.rfind(c.error, 0), 0u)
        << c.what << ": " << downloaded.error().message;
  }
}

TEST(ApprovedRelease, OnlyTheApprovedLengthAndDigestPass) {
  const std::string setup = "setup";
  ApprovedSetup approved{setup.size(), base::hex_encode(platform::sha256(setup)), {}};
  EXPECT_TRUE(verify_approved_release(setup, approved).ok());
  for (const std::string bytes : {"Setup", "setup ", "setu", ""}) {
    auto refused = verify_approved_release(bytes, approved);
    ASSERT_FALSE(refused.ok()) << bytes;
    EXPECT_EQ(refused.error().message, "full update does not match the approved release");
  }
}

}  // namespace
}  // namespace quorvan::quorvan_launcher
