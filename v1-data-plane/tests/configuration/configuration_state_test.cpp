#include "v1_data_plane/configuration/configuration_state.hpp"

#include <gtest/gtest.h>

#include "testing/fixtures/approved_configuration_fixture.hpp"
#include "testing/processes/crash_loop.hpp"
#include "v1_data_plane/configuration_frame.hpp"

namespace quorvan::v1_data_plane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kNow;
using testing::PayloadShape;

template <class T>
std::string outcome(const base::Result<T>& result) {
  return result.ok() ? std::string("ok") : result.error().message;
}

class ConfigurationStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    authority_text_ = signer_.authority_json();
    install(5);
  }
  std::string envelope(std::uint64_t sequence, std::uint64_t issued = kNow - 100,
                       std::uint64_t expires = kNow + 86'400) {
    PayloadShape shape;
    shape.sequence = sequence;
    shape.issued_at = issued;
    shape.updated_at = std::min(issued, kNow - 100);
    shape.expires_at = expires;
    return signer_.envelope(shape);
  }
  void install(std::uint64_t sequence, std::uint64_t issued = kNow - 100,
               std::uint64_t expires = kNow + 86'400) {
    fs::remove_all(store_dir());
    const std::string e = envelope(sequence, issued, expires);
    // The first state is written with a clock at which the configuration was current.
    testing::install_first_store_state(
        store_dir(), encode_configuration_frame(e, signer_.authority(), issued).value());
  }
  fs::path store_dir() const { return dir_.path() / "store"; }
  fs::path boundary() const { return dir_.path() / "Program" / "Boundary"; }
  ServiceClocks clocks() {
    return {authority_text_, [this] { return base::Result<std::uint64_t>(unix_now_); },
            [this] { return mono_now_; },
            [this]() -> base::Result<ConfigurationStore, FileError> {
              ++opens_;
              if (store_unavailable_) return base::fail(FileError::Persistence);
              return ConfigurationStore::open(store_dir());
            }};
  }

  testing::Signer signer_;
  testing::TemporaryDirectory dir_;
  std::string authority_text_;
  std::uint64_t unix_now_ = kNow;
  MonotonicInstant mono_now_ = MonotonicInstant{} + 1'000h;
  int opens_ = 0;
  bool store_unavailable_ = false;
};

TEST_F(ConfigurationStateTest, StartRequiresTheBoundaryFolder) {
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {boundary(), "ok"},
      {dir_.path() / "BOUNDARY", "ok"},
      {dir_.path() / "Boundary2", "stable service must use the immutable Boundary layout"},
      {"/", "stable service must use the immutable Boundary layout"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(outcome(create_stable_configuration_state(path, clocks())), expected) << path;
  }
  store_unavailable_ = true;
  EXPECT_EQ(outcome(create_stable_configuration_state(boundary(), clocks())),
            "protected service input refused: Persistence");
}

TEST_F(ConfigurationStateTest, StartExpiryFollowsTheValidityWindow) {
  struct Case {
    std::uint64_t issued, expires;
    std::chrono::seconds expected_after_start;
  };
  const std::vector<Case> cases = {
      {kNow - 100, kNow + 1'000, 1'000s},
      {kNow - 5'000, kNow - 10, 0s},   // stored but expired: due at once
      {kNow + 300, kNow + 400, 100s},  // span shorter than the time left
      {kNow + 301, kNow + 400, 0s},
  };
  for (const auto& c : cases) {
    install(5, c.issued, c.expires);
    auto state = create_stable_configuration_state(boundary(), clocks());
    ASSERT_TRUE(state.ok()) << state.error().message;
    EXPECT_EQ(state->expiry, mono_now_ + c.expected_after_start);
    EXPECT_EQ(state->current_sequence->load(), 5u);
    ASSERT_EQ(state->approvals.size(), 1u);
    EXPECT_EQ(state->approvals.begin()->second.lease->until(), state->expiry);
  }
}

TEST_F(ConfigurationStateTest, PersistPausesAfterFailureAndSkipsKnownConfiguration) {
  auto state = create_stable_configuration_state(boundary(), clocks());
  ASSERT_TRUE(state.ok());
  auto& persistence = state->persistence;
  auto verify = [&](const std::string& e) {
    return verify_approved_configuration(e, signer_.authority()).value();
  };
  const std::string same = envelope(5);
  EXPECT_EQ(persist_configuration_to_store(persistence, same, verify(same), kNow, mono_now_,
                                           signer_.authority(), clocks()),
            PersistOutcome::stored);
  const std::string older = envelope(4);
  EXPECT_EQ(persist_configuration_to_store(persistence, older, verify(older), kNow, mono_now_,
                                           signer_.authority(), clocks()),
            PersistOutcome::refused);
  EXPECT_FALSE(persistence.retry_at.has_value());

  const std::string newer = envelope(7);
  {
    // The second slot write fails (each is a write, a length change and a flush).
    testing::ArmedFileFault armed({4, platform::FileFaultEffect::fail});
    EXPECT_EQ(persist_configuration_to_store(persistence, newer, verify(newer), kNow, mono_now_,
                                             signer_.authority(), clocks()),
              PersistOutcome::failed);
  }
  const int opens_before = opens_;
  EXPECT_EQ(persist_configuration_to_store(persistence, newer, verify(newer), kNow, mono_now_ + 59s,
                                           signer_.authority(), clocks()),
            PersistOutcome::deferred);
  EXPECT_EQ(opens_, opens_before);
  EXPECT_EQ(persist_configuration_to_store(persistence, newer, verify(newer), kNow, mono_now_ + 60s,
                                           signer_.authority(), clocks()),
            PersistOutcome::stored);
  EXPECT_EQ(opens_, opens_before + 1);
}

TEST_F(ConfigurationStateTest, CommitInstallsNewerConfigurationsOnly) {
  auto state = create_stable_configuration_state(boundary(), clocks());
  ASSERT_TRUE(state.ok());
  ConfigurationView view;
  view.sequence = 5;
  view.current_sequence = state->current_sequence;
  view.expiry = state->expiry;
  std::vector<std::string> warnings;
  auto warn = [&](std::uint32_t id, const std::string& text) {
    warnings.push_back(std::to_string(id) + " " + text);
  };
  const ConfigurationView before = view;
  EXPECT_EQ(commit_approved_configuration(*state, view, envelope(5), clocks(), warn).value(),
            CommitOutcome::Unchanged);
  ASSERT_TRUE(ensure_configuration_current(before, mono_now_).ok());

  EXPECT_EQ(commit_approved_configuration(*state, view, envelope(6), clocks(), warn).value(),
            CommitOutcome::Changed);
  EXPECT_EQ(outcome(ensure_configuration_current(before, mono_now_)),
            "configuration retired/expired");
  EXPECT_TRUE(ensure_configuration_current(view, mono_now_).ok());
  EXPECT_EQ(outcome(ensure_configuration_current(view, view.expiry)),
            "configuration retired/expired");
  EXPECT_EQ(view.targets.size(), 1u);
  EXPECT_TRUE(retain_targets_of_family(view, 6).targets.empty());
  EXPECT_EQ(retain_targets_of_family(view, 4).targets.size(), 1u);

  // A failed store write warns once and defers; the store on disk keeps sequence 6.
  {
    testing::ArmedFileFault armed({1, platform::FileFaultEffect::fail});
    EXPECT_EQ(commit_approved_configuration(*state, view, envelope(7), clocks(), warn).value(),
              CommitOutcome::Unchanged);
    EXPECT_EQ(commit_approved_configuration(*state, view, envelope(7), clocks(), warn).value(),
              CommitOutcome::Unchanged);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(
      warnings[0].rfind("18230 Gen2 configuration commit deferred sequence=7 retry_s=60 pid=", 0),
      0u);
  EXPECT_EQ(view.sequence, 6u);
  EXPECT_EQ(
      load_configuration_store(ConfigurationStore::open(store_dir()).value(), signer_.authority())
          ->configuration.configuration.sequence,
      6u);
}

}  // namespace
}  // namespace quorvan::v1_data_plane
