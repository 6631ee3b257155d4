/*
 * Pins the texts that the client's error kinds show to users and their debug forms, so a change of
 * wording fails here. The tests are tables without shared state: a case builds an error, renders
 * it and compares the whole string. Separate tables cover how a rate limit picks its wording from
 * the status and the wait, and how an access refusal turns a reply body into its message. The last
 * test covers the search for phrases that point to a conflict with an old service.
 */
#include "client_core/error_kinds.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvan::client_core {
namespace {

using std::chrono::milliseconds;

TEST(ClientErrorKinds, Texts) {
  struct Case {
    std::string display;
    const char* want;
  };
  // Some kinds leave out part of what they were given. A 401 ignores the reply's text while a 403
  // appends it, and Unsubmitted does not show its cause. An AuthStep adds "(native 5)" only when
  // it was built with a system error.
  const Case cases[] = {
      {SavedLoginExpired().display(), "saved login expired; sign in again"},
      {AuthStep("validate_pipe_dacl").display(),
       "Gen2 server authentication refused at validate_pipe_dacl"},
      {AuthStep("OpenSCManagerW.connect", platform::IoError::windows(5)).display(),
       "Gen2 server authentication refused at OpenSCManagerW.connect (native 5)"},
      {Unsubmitted(platform::IoError::windows(2)).display(), "Gen2 request was not submitted"},
      {UpdaterMessage("The update check is taking longer than usual. Try again shortly.")
           .display(),
       "The update check is taking longer than usual. Try again shortly."},
      {StopPending().display(),
       "Quorvan is still stopping a connection that was starting; it stops              as soon "
       "as the route service answers (Disconnect again to check)"},
      {AccessDenied::from_reply(401, "anything").display(),
       "Quorvan sign-in is no longer valid; sign in again"},
      {AccessDenied::from_reply(403, "forbidden").display(),
       "Quorvan refused access (403): forbidden"},
      {V1AccessRejected("token revoked", std::nullopt, std::nullopt).display(),
       "Quorvan routing access needs renewing (token revoked)"},
      {ApiUnreachable("connection refused").display(),
       "Quorvan API unreachable: connection refused"},
      {InstalledByAnotherAccount().display(),
       "the install host accepts only the Windows user who ran Setup"},
      {UpdaterStarting().display(), "the Quorvan updater is still starting"},
      {UpdateNotChecked().display(), "Quorvan hasn't checked for updates yet."},
      {UpdaterStopped().display(),
       "Quorvan can't check for updates right now. It will try again later."},
      {UpdaterUnavailable().display(),
       "Quorvan can't check for updates right now. It will try again later."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.display, c.want);
}

TEST(ClientErrorKinds, DebugForms) {
  struct Case {
    std::string debug;
    const char* want;
  };
  // Kinds without data print their bare name, and text is quoted. Unsubmitted shows the kind
  // inside it here, unlike in its display text. A wait prints in seconds, so 400 ms becomes 0.4
  // and a whole 3 stays 3.
  const Case cases[] = {
      {StopPending().debug(), "StopPending"},
      {CredentialRetired().debug(), "CredentialRetired"},
      {ApiUnreachable("x").debug(), "ApiUnreachable(\"x\")"},
      {UpdaterMessage("m").debug(), "UpdaterMessage(\"m\")"},
      {Unsubmitted(InstalledByAnotherAccount()).debug(), "Unsubmitted(InstalledByAnotherAccount)"},
      {AccessDenied::from_reply(402, "pay").debug(),
       "AccessDenied { status: 402, message: \"pay\" }"},
      {RateLimited("relay", 429, std::uint64_t{3}, false).debug(),
       "RateLimited { server: \"relay\", status: 429, retry_after: 3, beyond: false }"},
      {RateLimited(std::string(kAccountService), 429, milliseconds(400), false).debug(),
       "RateLimited { server: \"Quorvan account\", status: 429, retry_after: 0.4, beyond: false }"},
      {AuthStep("validate_scm_running").debug(),
       "AuthStep { operation: \"validate_scm_running\", native: None }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.debug, c.want);
}

TEST(RateLimitedKind, ChoosesTextsByStatus) {
  struct Case {
    std::uint16_t status;
    std::uint64_t retry_after;
    bool beyond;
    const char* want;
  };
  // A status of 503 selects the "unavailable" wording, and the 500 in the table is worded as a
  // 429. A wait of 0 is shown as 1 s. When beyond is set, the seconds are left out of the text
  // altogether.
  const Case cases[] = {
      {429, 0, false, "relay is busy (HTTP 429 Too Many Requests); Quorvan retries in 1 s"},
      {500, 7, false, "relay is busy (HTTP 429 Too Many Requests); Quorvan retries in 7 s"},
      {503, 30, false,
       "relay is unavailable (HTTP 503 Service Unavailable); Quorvan retries in 30 s"},
      {503, 99999, true,
       "relay asked Quorvan to wait longer than it schedules (HTTP 503 Service Unavailable); "
       "Quorvan will not ask it again until Quorvan is restarted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RateLimited("relay", c.status, c.retry_after, c.beyond).display(), c.want);
  }
  // Fractions are cut off and the result is then raised to at least 1: 0.4 s becomes 0 and is
  // shown as 1, while 60.9 s is shown as 60.
  EXPECT_EQ(RateLimited(std::string(kAccountService), 429, milliseconds(400), false).display(),
            "Quorvan account is busy (HTTP 429 Too Many Requests); Quorvan retries in 1 s");
  EXPECT_EQ(RateLimited(std::string(kRoutingService), 503, milliseconds(60'900), false).display(),
            "Quorvan routing is unavailable (HTTP 503 Service Unavailable); Quorvan retries in 60 s");
}

// The message keeps 160 characters of the trimmed body and drops the control characters among
// them; a bad UTF-8 sequence becomes one replacement character.
TEST(AccessDeniedKind, MessageFromTheReplyBody) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Shows that the limit counts characters and not bytes: this one and 159 x make 160 characters
  // in 161 bytes.
  const std::string two_byte = "\xC3\xA9";  // one character, two bytes
  // Trimming comes before the cut: the second body is 161 characters once its outer white space is
  // gone, so only the c is lost. Control characters include 0x7F and the two-byte U+0085. Literals
  // are split after a hex escape because a following b or e would be read as part of it.
  const Case cases[] = {
      {std::string(200, 'a'), std::string(160, 'a')},
      {"  \n" + std::string(160, 'b') + "c  ", std::string(160, 'b')},
      {"line\nbreak", "linebreak"},
      {"tab\there\x7f", "tabhere"},
      {std::string(170, 'x').replace(0, 2, two_byte), two_byte + std::string(159, 'x')},
      {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},
      {"c1\xC2\x85" "end", "c1end"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccessDenied::from_reply(403, c.body).message(), c.want) << c.body;
  }
}

TEST(OldServiceConflict, PhrasesMatchInsideLongerTextsWithTheirCase) {
  EXPECT_TRUE(is_old_service_conflict("route failed: incompatible V1 driver (code 5)"));
  EXPECT_FALSE(is_old_service_conflict("route failed: Incompatible V1 driver"));
  EXPECT_TRUE(is_old_service_conflict("V0.3 (QuorvanRoute) is not stopped"));
  EXPECT_FALSE(is_old_service_conflict(""));
}

}  // namespace
}  // namespace quorvan::client_core
