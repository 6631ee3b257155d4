/*
 * Tests the update check as a sequence: ask the updater to check, read its status until the check
 * counts as finished, then turn that status into an answer. The updater, its status and the clock
 * are replaced by functions in UpdateCheckServices, so no service is needed. One test covers the
 * finished rule alone, the others run the coroutine to its end.
 */
#include "client_core/service/update_check.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "testing/run_coroutine.hpp"

namespace quorvan::client_core {
namespace {

using namespace std::chrono_literals;
using P = quorvan_update::UpdatePhase;
constexpr std::uint64_t kNow = 1'800'000'000;

// An available version is set for each phase, so its presence alone cannot be what marks a check
// as finished. The default age of 1 s stands for a status file just written.
UpdaterStatusRead status(P phase, std::optional<std::uint64_t> checked_at = std::nullopt,
                         std::optional<std::string> message = std::nullopt,
                         std::optional<std::chrono::seconds> age = 1s) {
  UpdaterStatusRead read;
  read.status.phase = phase;
  read.status.checked_at = checked_at;
  read.status.message = std::move(message);
  read.status.available = "1.0.12";
  read.age = age;
  return read;
}

TEST(UpdateCheck, AFinishedCheckIsToldByPhaseTimeAndFileAge) {
  // Ready and failed finish at once. Idle needs evidence of a recent check: a checked_at less than
  // 60 s old (59 passes, 60 does not) and not in the future. Without that time, a message counts
  // if the file itself is younger than 60 s; an unknown file age does not count.
  const struct {
    UpdaterStatusRead read;
    bool finished;
  } cases[] = {
      {status(P::ready), true},
      {status(P::checking), false},
      {status(P::downloading), false},
      {status(P::failed), true},
      {status(P::idle, kNow - 59), true},
      {status(P::idle, kNow - 60), false},
      {status(P::idle, kNow + 1), false},  // in the future
      {status(P::idle), false},
      {status(P::idle, std::nullopt, "no network", 59s), true},
      {status(P::idle, std::nullopt, "no network", 60s), false},
      {status(P::idle, std::nullopt, "no network", std::nullopt), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_update_check_finished(c.read, kNow), c.finished)
        << quorvan_update::phase_word(c.read.status.phase) << " " << c.read.status.checked_at.value_or(0);
  }
}

TEST(UpdateCheck, TheStatusIsWatchedUntilTheCheckFinishes) {
  // The middle status is idle, but its check lies 90 s back, so it belongs to an earlier check and
  // the watching must go on to ready.
  std::deque<UpdaterStatusRead> reads{status(P::checking), status(P::idle, kNow - 90),
                                      status(P::ready)};
  int controls = 0;
  UpdateCheckServices services;
  services.request_check = [&]() -> base::Result<void, UpdaterRequestError> {
    ++controls;
    return {};
  };
  services.read_status = [&]() -> base::Result<UpdaterStatusRead, UpdaterRequestError> {
    auto next = reads.front();
    // The last status is kept and repeated, so further reads do not empty the queue.
    if (reads.size() > 1) reads.pop_front();
    return next;
  };
  services.now_unix = [] { return base::Result<std::uint64_t>(kNow); };
  auto answer = testing::run_coroutine(run_update_check(services));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer);
  EXPECT_EQ((*answer)->version, "1.0.12");
  // The check is requested once, however many times the status is read. One remaining entry shows
  // that both unfinished statuses were passed over.
  EXPECT_EQ(controls, 1);
  EXPECT_EQ(reads.size(), 1u);

  // An updater that never finishes: the check gives up at its limit.
  reads = {status(P::checking)};
  // With no time allowed, the repeated checking status ends in the "slow" error instead of an
  // endless wait.
  services.limit = 0ms;
  auto slow = testing::run_coroutine(run_update_check(services));
  ASSERT_FALSE(slow);
  EXPECT_EQ(update_error_text(slow.error()), kUpdateCheckSlow);
}

TEST(UpdateCheck, ARefusedControlIsClassified) {
  UpdateCheckServices services;
  services.request_check = []() -> base::Result<void, UpdaterRequestError> {
    return base::fail(UpdaterRequestError{"the Quorvan updater service is not running",
                                          platform::IoError::windows(1062)});
  };
  services.read_status = [] { return base::Result<UpdaterStatusRead, UpdaterRequestError>(status(P::idle)); };
  // The refusal is the same in both runs; only this answer separates a stopped updater from one
  // that is still starting.
  services.updater_starting = [] { return false; };
  auto stopped = testing::run_coroutine(run_update_check(services));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(std::holds_alternative<UpdaterStopped>(stopped.error()));
  services.updater_starting = [] { return true; };
  auto starting = testing::run_coroutine(run_update_check(services));
  EXPECT_TRUE(std::holds_alternative<UpdaterStarting>(starting.error()));
  // An installation the updater reported within 900 s is reported as such.
  services.read_status = [] {
    return base::Result<UpdaterStatusRead, UpdaterRequestError>(
        status(P::installing, std::nullopt, std::nullopt, 900s));
  };
  auto installing = testing::run_coroutine(run_update_check(services));
  ASSERT_TRUE(installing);
  EXPECT_EQ((*installing)->version, "1.0.12");
}

}  // namespace
}  // namespace quorvan::client_core
