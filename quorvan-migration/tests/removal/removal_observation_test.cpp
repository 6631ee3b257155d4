// The removal's observation lines: written only for failures in the diagnostic mode, one line
// each, with the result handed back unchanged.
#include "quorvan_migration/removal/removal_observation.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quorvan::migration {
namespace {

using Result = base::Result<int, MigrationError>;

TEST(RemovalObservation, OnlyFailuresInTheDiagnosticModeAreWritten) {
  const MigrationError failure = MigrationError::native("OpenServiceW.exact-probe", 5);
  ::testing::internal::CaptureStderr();
  // Mode 1 is not the diagnostic mode, so this failure is passed on without a line.
  Result quiet = report_removal_observation<int>(1, "driver store", base::fail(failure));
  // A success writes nothing even in the diagnostic mode.
  Result passed = report_removal_observation<int>(kRemovalDiagnosticMode, "loaded drivers", 7);
  Result first = report_removal_observation<int>(kRemovalDiagnosticMode, "earlier services",
                                                 base::fail(failure));
  Result second = report_removal_observation<int>(kRemovalDiagnosticMode, "filtering platform",
                                                  base::fail(MigrationError::Evidence));
  // Reading the captured text also ends the capture, so it comes after the four calls. Comparing
  // the whole text below then proves three things at once: the first two calls wrote nothing, the
  // two failures have one line each, and the lines stand in call order.
  const std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error(), failure);
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(passed.value(), 7);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), failure);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), MigrationError::Evidence);
  EXPECT_EQ(written, "Quorvan removal observation: earlier services: " + failure.display() +
                         "\nQuorvan removal observation: filtering platform: " +
                         MigrationError::Evidence.display() + "\n");
}

// A unique_ptr cannot be copied, so the value has to be moved through the call. The equal address
// shows that the same object came out, not a new one holding 3.
TEST(RemovalObservation, AHeldValueIsHandedBackAsItWas) {
  auto held = std::make_unique<int>(3);
  int* address = held.get();
  auto result = report_removal_observation<std::unique_ptr<int>>(
      kRemovalDiagnosticMode, "driver service status", std::move(held));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().get(), address);
}

}  // namespace
}  // namespace quorvan::migration
