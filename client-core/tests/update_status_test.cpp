/*
 * Tests the decisions behind the update texts, without services or waiting. decide_update_status
 * weighs a failed control request, the last status read and whether the updater is starting;
 * available_update_from_status judges a status alone. The helpers build those inputs and flatten
 * an answer to one string, so a table can compare outcomes directly. The last test covers the
 * texts for a failed check and a failed start.
 */
#include "client_core/service/update_status.hpp"

#include <gtest/gtest.h>

#include "platform/win32_error.hpp"

namespace quorvan::client_core {
namespace {

using namespace std::chrono_literals;
using P = quorvan_update::UpdatePhase;
namespace w = platform::win32;

// The text is the same for every code, so the cases can differ only by the Windows error code.
UpdaterRequestError control_failure(std::uint32_t code) {
  return {"the Quorvan updater service is not running", platform::IoError::windows(code)};
}

base::Result<UpdaterStatusRead, UpdaterRequestError> status(P phase,
                                                            std::optional<std::string> available,
                                                            std::chrono::seconds age = 10s) {
  UpdaterStatusRead read;
  read.status.phase = phase;
  read.status.available = std::move(available);
  read.age = age;
  return read;
}

base::Result<UpdaterStatusRead, UpdaterRequestError> no_status() {
  return base::fail(UpdaterRequestError{"the Quorvan updater has not reported yet",
                                        platform::IoError::windows(w::kFileNotFound)});
}

// An answer has three outcomes: an error, a version, or success with nothing to install. The
// "update " prefix keeps a version apart from an error text.
std::string decided(const UpdateAnswer& answer) {
  if (!answer) return update_error_text(answer.error());
  return *answer ? "update " + (*answer)->version : "no update";
}

TEST(DecideUpdateStatus, AControlFailureIsDecidedBeforeTheStatus) {
  const auto never = [] { return false; };
  struct Case {
    const char* name;
    std::optional<UpdaterRequestError> control;
    base::Result<UpdaterStatusRead, UpdaterRequestError> read;
    bool starting;
    std::string expected;
  };
  // A refused request hides a ready status: version 1.2.0 is not offered while the updater is
  // stopped. A recent installation is the exception: 600 s still reports the update, while 960 s
  // is too old and the starting flag decides. A service that does not exist, with no status file,
  // reads as not checked yet. When the request was sent, the status alone decides.
  const Case cases[] = {
      {"not installed, no status file", control_failure(w::kServiceDoesNotExist), no_status(),
       false, "Quorvan hasn't checked for updates yet."},
      {"stopped, status ready", control_failure(w::kServiceNotActive), status(P::ready, "1.2.0"),
       false, "Quorvan can't check for updates right now. It will try again later."},
      {"refused while installing 10 minutes ago", control_failure(w::kServiceNotActive),
       status(P::installing, "1.2.0", 600s), false, "update 1.2.0"},
      {"refused while installing 16 minutes ago", control_failure(w::kServiceNotActive),
       status(P::installing, "1.2.0", 960s), true, "the Quorvan updater is still starting"},
      {"still starting", control_failure(w::kServiceNotActive), status(P::idle, std::nullopt),
       true, "the Quorvan updater is still starting"},
      {"sent, ready", std::nullopt, status(P::ready, "2.0.0"), false, "update 2.0.0"},
      {"sent, no status", std::nullopt, no_status(), false,
       "Quorvan hasn't checked for updates yet."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decided(decide_update_status(c.control, c.read, [&] { return c.starting; })),
              c.expected)
        << c.name;
  }
  // Stopped and stopped-kind stay apart, though they read alike.
  auto stopped = decide_update_status(control_failure(w::kServiceNotActive), status(P::ready, "1"), never);
  EXPECT_TRUE(std::holds_alternative<UpdaterStopped>(stopped.error()));
}

TEST(AvailableUpdateFromStatus, ThePhases) {
  UpdaterStatus failed;
  failed.phase = P::failed;
  EXPECT_EQ(decided(available_update_from_status(failed)), "The update didn't install.");
  UpdaterStatus idle;
  // The idle message comes back through the error side of the answer, although it reports nothing
  // wrong; the success side would give "no update" or a version.
  idle.phase = P::idle;
  idle.message = "You're up to date.";
  EXPECT_EQ(decided(available_update_from_status(idle)), "You're up to date.");
  UpdaterStatus checking;
  checking.phase = P::checking;
  // A version in the status is not an update while the phase is still checking.
  checking.available = "9.9.9";
  EXPECT_EQ(decided(available_update_from_status(checking)), "no update");
}

TEST(UpdateFailureTexts, CheckAndStart) {
  // Not having checked yet gives no failure text at all, so a caller must test for a value before
  // using it. An updater's own message is passed on unchanged.
  EXPECT_FALSE(update_check_failure_text(UpdateNotChecked{}).has_value());
  EXPECT_EQ(*update_check_failure_text(UpdaterStarting{}),
            "Quorvan can't check for updates right now. It will try again later.");
  EXPECT_EQ(*update_check_failure_text(UpdaterMessage("m")), "m");
  EXPECT_EQ(update_start_failure_text(UpdaterStopped{}),
            "Quorvan couldn't start the update. Quit Quorvan and run the latest Quorvan Setup.");
}

}  // namespace
}  // namespace quorvan::client_core
