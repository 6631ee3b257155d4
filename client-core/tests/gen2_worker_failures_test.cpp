/*
 * Checks how a chain of failure causes, given as a vector of FailureLayer values with the
 * outermost first, is sorted into status numbers and yes-or-no verdicts. Each table test passes
 * its chains to one classifier and prints the row's name when the answer differs. The chains mix
 * plain text, I/O errors, HTTP refusals and client failures, so the rows show both which kind of
 * layer counts and that it counts beneath other layers. The last test stands apart and checks that
 * a fingerprint of two texts keeps the boundary between them.
 */
#include "client_core/routing/gen2_worker_failures.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/win32_error.hpp"

namespace quorvan::client_core {
namespace {

// The number depends on the kind of layer found, not on its place in the chain. The two 429 rows
// differ in wait and flag: 30 with false gives 12, while 86400 with true gives 11. A chain without
// a layer of a known kind and an empty chain both give no status at all, so callers must be ready
// for an absent value.
TEST(ClassifyGen2WorkerFailure, StatusesByKindAndCause) {
  using L = FailureLayer;
  const auto denied = [](std::uint16_t status) { return AccessDenied::from_reply(status, "no"); };
  const backend_client::Failure refused{backend_client::Step::connect, false, "refused"};
  // The second field marks a time-out. This failure gives 13 through that flag although its step
  // is receive, while the one above gives 13 through its connect step.
  const backend_client::Failure late{backend_client::Step::receive, true, "late"};
  // The same type as the two above, but neither a connect step nor a time-out, so it must leave
  // the chain without a status.
  const backend_client::Failure trust{backend_client::Step::trust, false, "bad chain"};
  struct Case {
    const char* name;
    std::vector<L> chain;
    std::optional<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"saved sign-in expired", {L{SavedLoginExpired{}}}, 6},
      {"401 under a context", {L{std::string("sending credentials")}, L{denied(401)}}, 6},
      {"403", {L{denied(403)}}, 9},
      {"routing access rejected", {L{V1AccessRejected("expired", std::nullopt, std::nullopt)}}, 9},
      {"429 within the schedule", {L{RateLimited("Quorvan routing", 429, 30, false)}}, 12},
      {"429 beyond the schedule", {L{RateLimited("Quorvan routing", 429, 86400, true)}}, 11},
      {"a connection refused deep inside",
       {L{std::string("a")}, L{platform::IoError::other("x")}, L{refused}}, 13},
      {"a time-out", {L{late}}, 13},
      {"unreachable", {L{ApiUnreachable("no route")}}, 13},
      {"unknown kind", {L{platform::IoError::other("x")}, L{trust}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_gen2_worker_failure(c.chain), c.expected) << c.name;
  }
}

// The check goes by type and code, never by wording: a system error with the Windows access-denied
// code counts at whatever depth it lies, while an HTTP 403 and a text reading "access denied" do
// not.
TEST(IsAccessDeniedError, AnAccessDeniedSystemErrorAnywhereInTheChainOnly) {
  using L = FailureLayer;
  namespace w = platform::win32;
  struct Case {
    const char* name;
    std::vector<L> chain;
    bool expected;
  };
  const Case cases[] = {
      {"itself", {L{platform::IoError::windows(w::kAccessDenied)}}, true},
      {"wrapped twice",
       {L{std::string("opening the pipe")}, L{platform::IoError::other("x")},
        L{platform::IoError::windows(w::kAccessDenied)}},
       true},
      {"file not found and pipe busy",
       {L{platform::IoError::windows(w::kFileNotFound)}, L{platform::IoError::windows(231)}}, false},
      {"an HTTP 403 is another kind", {L{AccessDenied::from_reply(403, "no")}}, false},
      {"a text that says so", {L{std::string("access denied")}}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_access_denied_error(c.chain), c.expected) << c.name;
}

// A client failure counts when it timed out or could not connect. A failed handshake had already
// got past connecting and a 503 is itself a reply, so neither counts. A time-out held in a plain
// I/O error does not count either, since no client layer surrounds it.
TEST(FailureMeansApiUnreachable, OnlyTheTwoKindsCountAtAnyDepth) {
  using L = FailureLayer;
  const backend_client::Failure refused{backend_client::Step::connect, false, "refused"};
  const backend_client::Failure late{backend_client::Step::receive, true, "late"};
  const backend_client::Failure handshake{backend_client::Step::handshake, false, "alert"};
  struct Case {
    const char* name;
    std::vector<L> chain;
    bool expected;
  };
  const Case cases[] = {
      {"wrapped twice", {L{std::string("a")}, L{std::string("b")}, L{ApiUnreachable("x")}}, true},
      {"the deadline ran out", {L{late}}, true},
      {"the connection was refused", {L{std::string("a")}, L{refused}}, true},
      {"a reply with a status", {L{AccessDenied::from_reply(503, "busy")}}, false},
      {"a system time-out outside the client",
       {L{platform::IoError{platform::IoErrorKind::timed_out, "timed out", std::nullopt}}}, false},
      {"a failed handshake", {L{handshake}}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_means_api_unreachable(c.chain), c.expected) << c.name;
}

// The layer's type matters as much as its number: 502 in an HttpStatusError passes, while 503 in
// an AccessDenied does not. An I/O time-out passes only beneath a client failure; the same error
// alone is refused.
TEST(IsTransient, BusyUnreachableAndServerFailuresPassRefusalsDoNot) {
  using L = FailureLayer;
  // Its time-out flag is false, so the row built on it holds a time-out only in the I/O error two
  // layers further in.
  const backend_client::Failure receive{backend_client::Step::receive, false, "reset"};
  const platform::IoError timed_out{platform::IoErrorKind::timed_out, "timed out", std::nullopt};
  struct Case {
    const char* name;
    std::vector<L> chain;
    bool expected;
  };
  const Case cases[] = {
      {"a 503 refusal", {L{AccessDenied::from_reply(503, "x")}}, false},
      {"busy", {L{RateLimited("Quorvan account", 429, 60, false)}}, true},
      {"a time-out two causes inside the request", {L{receive}, L{std::string("a")}, L{timed_out}},
       true},
      {"a time-out outside any request", {L{timed_out}}, false},
      {"a server error", {L{std::string("refresh")}, L{HttpStatusError(502, "u")}}, true},
      {"a client error", {L{HttpStatusError(404, "u")}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient(c.chain), c.expected) << c.name;
}

// Narrower than is_transient: a busy 429 passes there and fails here. Of the two receive failures
// only the one flagged as timed out passes, so a reply broken off midway is not taken as a passing
// fault.
TEST(IsTransientApiFailure, UnreachableTimedOutUnconnectedOrServerErrorsOnly) {
  using L = FailureLayer;
  const backend_client::Failure unconnected{backend_client::Step::connect, false, "refused"};
  const backend_client::Failure late{backend_client::Step::receive, true, "late"};
  const backend_client::Failure reset{backend_client::Step::receive, false, "reset"};
  struct Case {
    const char* name;
    std::vector<L> chain;
    bool expected;
  };
  const Case cases[] = {
      {"unreachable, deep", {L{std::string("a")}, L{ApiUnreachable("b")}}, true},
      {"no connection", {L{unconnected}}, true},
      {"out of time", {L{std::string("a")}, L{late}}, true},
      {"reset mid-reply", {L{reset}}, false},
      {"503", {L{HttpStatusError(503, "u")}}, true},
      {"429 busy", {L{RateLimited("Quorvan routing", 429, 60, false)}}, false},
      {"404", {L{HttpStatusError(404, "u")}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient_api_failure(c.chain), c.expected) << c.name;
}

// Both pairs join to "abc", so a fingerprint over the joined text alone would make them equal; the
// first text's length has to enter it. The second check shows that equal pairs give equal values,
// without which a stored fingerprint could not be compared.
TEST(Gen2CredentialsFingerprint, TheFirstTextsLengthCounts) {
  EXPECT_NE(gen2_credentials_fingerprint("ab", "c"), gen2_credentials_fingerprint("a", "bc"));
  EXPECT_EQ(gen2_credentials_fingerprint("ab", "c"), gen2_credentials_fingerprint("ab", "c"));
}

}  // namespace
}  // namespace quorvan::client_core
