/*
 * Checks validate_gen2_acknowledgement by taking one answer that keeps every rule and breaking it
 * in one case after another. good() builds that answer, check() validates it against the expected
 * request, revision and epoch and gives back either "accepted" or the error text. Since several
 * edits break more than one rule, the expected texts also fix the order in which the rules are
 * tested. Refusals and answers to requests that are not native have their own tests, as they may
 * carry less data.
 */
#include "client_core/routing/gen2_acknowledgement_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorvan::client_core {
namespace {

namespace at = api_types;

constexpr std::uint64_t kRequest = 41;
constexpr std::uint64_t kRevision = 7;
// No byte is zero, so setting the last one to 0 gives a different epoch that is still not the
// all-zero one.
const std::array<std::uint8_t, 16> kEpoch{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The identity fills the first byte and leaves the rest zero. Callers must pass a nonzero value
// that no other game in the answer has, because a zero or shared identity is refused.
at::V1Gen2ApplicationStatus ready(std::string slug, std::uint8_t identity, std::uint32_t window) {
  at::V1Gen2ApplicationStatus app;
  app.slug = std::move(slug);
  app.application = std::array<std::uint8_t, 32>{};
  (*app.application)[0] = identity;
  app.status.value = at::V1Gen2TcpReadyRestartRequired{3, 4, 5, window, {}};
  return app;
}

// An accepted answer to a native status request: two ready games (250 and 900 ms), one setup
// failure and a notice that uses every list.
at::V1Gen2Acknowledgement good() {
  // alpha, beta-2 and gamma_3 each stand in just one of the closing, changing and missing lists,
  // since a slug in two of them is refused.
  at::V1Gen2Acknowledgement ack;
  ack.request_id = kRequest;
  ack.selection_revision = kRevision;
  ack.service_epoch = kEpoch;
  ack.applications = {ready("alpha", 1, 250), ready("beta-2", 2, 900)};
  // An unavailable game passes without an application identity; a ready one does not.
  at::V1Gen2ApplicationStatus idle;
  idle.slug = "gamma_3";
  idle.status.value = at::V1Gen2Unavailable{};
  ack.applications.push_back(idle);
  // Must equal the longest window among the ready games, here max(250, 900) = 900. Both 1000 and
  // 250 are refused below.
  ack.status_budget_ms = 900;
  at::V1Gen2SetupFailure failure;
  // delta has no status entry: a game that is ready may not be listed as a setup failure as well.
  failure.slug = "delta";
  failure.step = 5;
  failure.attempts = 1;
  ack.setup_failures = {failure};
  at::V1Gen2Notice notice;
  notice.close_game_to_resume = {"alpha"};
  notice.game_files_changing = {"beta-2"};
  notice.game_files_missing = {"gamma_3"};
  notice.playing_direct = {"epsilon"};
  // The reason belongs to a game in playing_direct and uses lower-case letters and an underscore;
  // a hyphen or a capital is refused.
  notice.direct_reasons = {{"epsilon", "driver_busy"}};
  ack.notice = notice;
  return ack;
}

// The defaults match good(). Passing no revision or epoch means that the caller expects none in
// particular.
std::string check(const at::V1Gen2Acknowledgement& ack, bool native = true,
                  std::optional<std::uint64_t> revision = kRevision,
                  std::optional<std::array<std::uint8_t, 16>> epoch = kEpoch) {
  auto result = validate_gen2_acknowledgement(ack, kRequest, revision, epoch, native);
  return result ? "accepted" : result.error().message;
}

TEST(ValidateGen2Acknowledgement, GoodAnswerAndPlainAnswersAreAccepted) {
  EXPECT_EQ(check(good()), "accepted");

  // An answer to a request that is not native needs only the request id and a nonzero epoch.
  at::V1Gen2Acknowledgement plain;
  plain.request_id = kRequest;
  plain.service_epoch = kEpoch;
  EXPECT_EQ(check(plain, false, std::nullopt, std::nullopt), "accepted");

  // A native request that was refused may come back without status data, as long as it names the
  // reason.
  auto refusal = plain;
  refusal.state = at::V1Gen2AcknowledgementState::refused;
  refusal.refusal = at::V1Gen2Refusal::no_session;
  EXPECT_EQ(check(refusal, true, std::nullopt), "accepted");
}

TEST(ValidateGen2Acknowledgement, EachBrokenRuleGivesItsText) {
  using Edit = std::function<void(at::V1Gen2Acknowledgement&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  // The slugs g0, g1 and so on are valid and distinct, so the number of entries is what breaks the
  // rule. With 65 direct games the reason for epsilon has lost its game too, yet the capacity text
  // is expected, so capacity is tested first.
  const auto many = [](std::size_t n) {
    std::vector<std::string> slugs;
    for (std::size_t i = 0; i < n; ++i) slugs.push_back("g" + std::to_string(i));
    return slugs;
  };
  // Each expected text names a group of rules, so several cases share one. The name of the case,
  // printed on failure, tells them apart.
  const Case cases[] = {
      // Correlation comes before every other rule, even with a broken budget beside it.
      {"wrong request id", [](auto& a) { a.request_id = 42; a.status_budget_ms = 1000; },
       "Gen2 acknowledgment correlation/epoch/status"},
      {"revision missing", [](auto& a) { a.selection_revision.reset(); },
       "Gen2 acknowledgment correlation/epoch/status"},
      {"other revision", [](auto& a) { a.selection_revision = 8; },
       "Gen2 acknowledgment correlation/epoch/status"},
      {"zero epoch", [](auto& a) { a.service_epoch = {}; },
       "Gen2 acknowledgment correlation/epoch/status"},
      {"other epoch", [](auto& a) { a.service_epoch[15] = 0; },
       "Gen2 acknowledgment correlation/epoch/status"},
      {"65 statuses",
       [](auto& a) {
         // The identities 1 to 65 are distinct and nonzero and the windows are valid. The budget
         // of 900 no longer fits the longest window of 1, but capacity is tested before the
         // budget.
         a.applications.clear();
         for (int i = 0; i < 65; ++i) {
           a.applications.push_back(ready("g" + std::to_string(i), std::uint8_t(i + 1), 1));
         }
       },
       "Gen2 status capacity"},
      {"status on a refusal",
       [](auto& a) {
         a.state = at::V1Gen2AcknowledgementState::refused;
         a.refusal = at::V1Gen2Refusal::request_refused;
       },
       "unexpected native status data"},
      {"budget on a refusal",
       [](auto& a) {
         a.state = at::V1Gen2AcknowledgementState::refused;
         a.refusal = at::V1Gen2Refusal::request_refused;
         // Clearing the statuses leaves the budget of 900 as the native status data, which shows
         // that a budget alone is refused too.
         a.applications.clear();
       },
       "unexpected native status data"},
      {"upper-case slug", [](auto& a) { a.applications[2].slug = "Gamma"; }, "status slug/ambiguity"},
      {"65-byte slug", [](auto& a) { a.applications[2].slug = std::string(65, 'a'); },
       "status slug/ambiguity"},
      {"repeated slug", [](auto& a) { a.applications[2].slug = "alpha"; }, "status slug/ambiguity"},
      {"window 0",
       [](auto& a) { std::get<1>(a.applications[0].status.value).remaining_ms = 0; },
       "native status shape/budget"},
      {"window 1001",
       [](auto& a) {
         std::get<1>(a.applications[1].status.value).remaining_ms = 1001;
         // The budget is raised along with the window, so the two agree and the range of the
         // window is what fails.
         a.status_budget_ms = 1001;
       },
       "native status shape/budget"},
      {"zero scope", [](auto& a) { std::get<1>(a.applications[0].status.value).scope = 0; },
       "native status shape/budget"},
      {"zero grant", [](auto& a) { std::get<1>(a.applications[0].status.value).grant_sequence = 0; },
       "native status shape/budget"},
      {"no identity", [](auto& a) { a.applications[0].application.reset(); },
       "native status shape/budget"},
      {"zero identity", [](auto& a) { a.applications[0].application->fill(0); },
       "native status shape/budget"},
      {"same identity, other slug", [](auto& a) { (*a.applications[1].application)[0] = 1; },
       "native status shape/budget"},
      {"budget above the longest window", [](auto& a) { a.status_budget_ms = 1000; },
       "native status budget mismatch"},
      {"budget below the longest window", [](auto& a) { a.status_budget_ms = 250; },
       "native status budget mismatch"},
      {"65 setup failures",
       [&](auto& a) {
         // 64 more beside delta make 65. The new slugs differ from delta, so none of them is a
         // repeat.
         for (const auto& slug : many(64)) {
           at::V1Gen2SetupFailure f;
           f.slug = slug;
           f.step = 1;
           f.attempts = 1;
           a.setup_failures.push_back(f);
         }
       },
       "setup failure capacity"},
      {"setup failure of a ready game", [](auto& a) { a.setup_failures[0].slug = "alpha"; },
       "setup failure slug/shape"},
      {"setup failure twice",
       [](auto& a) { a.setup_failures.push_back(a.setup_failures[0]); },
       "setup failure slug/shape"},
      {"setup failure step 0", [](auto& a) { a.setup_failures[0].step = 0; },
       "setup failure slug/shape"},
      {"setup failure attempts 0", [](auto& a) { a.setup_failures[0].attempts = 0; },
       "setup failure slug/shape"},
      {"65 games to close", [&](auto& a) { a.notice->close_game_to_resume = many(65); },
       "notice capacity"},
      {"65 direct games", [&](auto& a) { a.notice->playing_direct = many(65); },
       "direct notice capacity"},
      {"reason for a game not direct", [](auto& a) { a.notice->direct_reasons = {{"zeta", "x"}}; },
       "invalid direct hold detail"},
      {"reason with a hyphen",
       [](auto& a) { a.notice->direct_reasons["epsilon"] = "driver-busy"; },
       "invalid direct hold detail"},
      {"reason with a capital",
       [](auto& a) { a.notice->direct_reasons["epsilon"] = "Driver_busy"; },
       "invalid direct hold detail"},
      {"game to close twice",
       [](auto& a) { a.notice->close_game_to_resume = {"alpha", "alpha"}; },
       "notice slug/ambiguity"},
      {"changing and closing", [](auto& a) { a.notice->game_files_changing = {"alpha"}; },
       "notice slug/ambiguity"},
      {"missing and closing", [](auto& a) { a.notice->game_files_missing = {"alpha"}; },
       "notice slug/ambiguity"},
      {"missing and changing", [](auto& a) { a.notice->game_files_missing = {"beta-2"}; },
       "notice slug/ambiguity"},
      {"65 missing games", [&](auto& a) { a.notice->game_files_missing = many(65); },
       "notice capacity"},
      {"refusal on an accepted answer",
       [](auto& a) { a.refusal = at::V1Gen2Refusal::request_refused; },
       "Gen2 acknowledgment state"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh answer, so no edit reaches the next one.
    auto ack = good();
    c.edit(ack);
    EXPECT_EQ(check(ack), c.expected) << c.name;
  }
}

TEST(ValidateGen2Acknowledgement, AnswersThatMayCarryNoStatusData) {
  at::V1Gen2Acknowledgement plain;
  plain.request_id = kRequest;
  plain.service_epoch = kEpoch;
  at::V1Gen2ApplicationStatus idle;
  idle.slug = "alpha";
  idle.status.value = at::V1Gen2Unavailable{};

  // Even an entry for an unavailable game counts as status data when the request was not native.
  auto with_status = plain;
  with_status.applications = {idle};
  EXPECT_EQ(check(with_status, false, std::nullopt), "unexpected native status data");

  auto with_failure = plain;
  with_failure.setup_failures.push_back({"alpha", 1, {}, {}, 1, {}, {}, {}});
  EXPECT_EQ(check(with_failure, false, std::nullopt), "unexpected setup failure data");

  auto refused_notice = plain;
  refused_notice.state = at::V1Gen2AcknowledgementState::refused;
  refused_notice.refusal = at::V1Gen2Refusal::no_session;
  // The notice is empty, but its presence alone is enough to be refused.
  refused_notice.notice = at::V1Gen2Notice{};
  EXPECT_EQ(check(refused_notice, true, std::nullopt), "unexpected notice on a refusal");

  // The counterpart of a refusal reason on an accepted answer: state and reason must come together
  // or not at all.
  auto refused_bare = plain;
  refused_bare.state = at::V1Gen2AcknowledgementState::refused;
  EXPECT_EQ(check(refused_bare, true, std::nullopt), "Gen2 acknowledgment state");
}

}  // namespace
}  // namespace quorvan::client_core
