/*
 * Tests a configuration store made of four files: two data slots (0 and 1) and two copies of a
 * selector (2 and 3). The selector names the slot in force, its digest, an epoch and the digest of
 * the selector before it. A commit writes the new frame to the unused slot and then both
 * selectors, so an interruption leaves either the old or the new configuration loadable. Loading
 * also repairs selector files that disagree for that reason. Tests write and read the files
 * directly and go through load() to see what the store makes of them.
 */
#include "v1_data_plane/configuration_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "testing/fixtures/approved_configuration_fixture.hpp"
#include "testing/processes/crash_loop.hpp"
#include "v1_data_plane/configuration_frame.hpp"

namespace quorvan::v1_data_plane {
namespace {

namespace fs = std::filesystem;
using testing::kNow;
using testing::PayloadShape;
using testing::Signer;
using testing::TemporaryDirectory;

template <class T>
std::string outcome(const base::Result<T>& result) {
  return result.ok() ? std::string("ok") : result.error().message;
}

// GoogleTest creates a new fixture object for each test, so tests do not share the signer or the
// directory object. Envelopes and load() use the same signer_, which is what lets stored data
// verify.
class ConfigurationStoreTest : public ::testing::Test {
 protected:
  // The same arguments must give the same bytes on each call, since tests compare stored files
  // with a newly built envelope or frame. Passing kNow as the expiry gives one that has already
  // expired at kNow.
  std::string envelope(std::uint64_t sequence, std::uint64_t expires = kNow + 86'400) {
    PayloadShape shape;
    shape.sequence = sequence;
    shape.expires_at = expires;
    return signer_.envelope(shape);
  }
  std::string frame(std::uint64_t sequence) {
    return encode_configuration_frame(envelope(sequence), signer_.authority(), kNow).value();
  }
  fs::path folder() const { return dir_.path() / "store"; }
  // Indexes 0 and 1 are data slots, 2 and 3 the selector copies. Reading and writing here bypass
  // the store, so tests can see and damage the raw bytes.
  std::string file(std::size_t index) const {
    return dir_.get("store/" + std::string(kConfigurationStoreFiles[index]));
  }
  void put(std::size_t index, const std::string& bytes) const {
    dir_.put("store/" + std::string(kConfigurationStoreFiles[index]), bytes);
  }
  // Opens the store anew on each call, so the result reflects the files and not an earlier state.
  // A failure to open gets the prefix "open: ", which tells it apart from a failure to load.
  base::Result<ConfigurationStoreState> load() {
    auto store = ConfigurationStore::open(folder());
    if (!store) {
      return base::fail("open: " + std::string(platform::file_error_text(store.error())));
    }
    return load_configuration_store(std::move(*store), signer_.authority());
  }
  // The encoder does not judge the selector's shape, which lets tests produce well-formed bytes
  // for selectors that the decoder must refuse.
  static std::string selector_bytes(const Selector& s) {
    return encode_configuration_selector(s).value();
  }

  Signer signer_;
  TemporaryDirectory dir_;
};

TEST_F(ConfigurationStoreTest, SelectorEncodingIsCanonicalAndChecked) {
  Selector first{1, 0, {}, std::nullopt};
  // The digest must not be all zero, because the decoder refuses that as a bad shape.
  first.digest.fill(3);
  const std::string bytes = selector_bytes(first);
  EXPECT_EQ(bytes.substr(0, 27), R"({"value":{"epoch":1,"slot":)");
  EXPECT_NE(bytes.find(R"("previous":null},"checksum":[)"), std::string::npos);
  EXPECT_EQ(decode_configuration_selector(bytes).value(), first);

  Selector second{2, 1, first.digest, platform::sha256(bytes)};
  // The added space leaves the JSON valid with the same values, so only the demand for the one
  // exact encoding can refuse it.
  std::string spaced = bytes;
  spaced.insert(1, " ");
  std::string wrong_sum = bytes;
  // The 12 characters skipped are "checksum" with its quotes, the colon and the bracket, which
  // puts sum_at on the first number of the array.
  const std::size_t sum_at = wrong_sum.find("\"checksum\":[") + 12;
  const std::size_t sum_end = wrong_sum.find(',', sum_at);
  // Swaps that number for "0", or for "1" if it already was "0", so the checksum always changes
  // while the text remains readable JSON.
  wrong_sum.replace(sum_at, sum_end - sum_at,
                    wrong_sum.substr(sum_at, sum_end - sum_at) == "0" ? "1" : "0");
  Selector zero_digest = first;
  zero_digest.digest = {};
  // Epoch 1 must have no previous digest and epoch 2 must have one. Epoch 0, slot 2 and an
  // all-zero digest are refused as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {selector_bytes(second), "ok"},
      {spaced, "configuration selector checksum/canonical encoding"},
      {wrong_sum, "configuration selector checksum/canonical encoding"},
      {selector_bytes(Selector{1, 0, first.digest, first.digest}), "configuration selector shape"},
      {selector_bytes(Selector{2, 1, first.digest, std::nullopt}), "configuration selector shape"},
      {selector_bytes(Selector{0, 1, first.digest, std::nullopt}), "configuration selector shape"},
      {selector_bytes(Selector{1, 2, first.digest, std::nullopt}), "configuration selector shape"},
      {selector_bytes(zero_digest), "configuration selector shape"},
      {"", "configuration selector bounds"},
      {std::string(4'097, ' '), "configuration selector bounds"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(outcome(decode_configuration_selector(input)), expected) << input.substr(0, 60);
  }
}

TEST_F(ConfigurationStoreTest, FirstStateLoadsAndCommitsRotateSlots) {
  testing::install_first_store_state(folder(), frame(5));
  auto state = load();
  ASSERT_TRUE(state.ok()) << state.error().message;
  EXPECT_EQ(state->configuration.configuration.sequence, 5u);
  EXPECT_EQ(state->envelope, envelope(5));

  // Must be read before the commit overwrites it, because the next selector stores the digest of
  // exactly these bytes as its parent.
  const std::string first_selector = file(2);
  auto changed = commit_configuration_to_store(*state, envelope(7), kNow);
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_TRUE(*changed);
  // Slot 0 was in force, so the new frame goes to slot 1.
  EXPECT_EQ(file(1), frame(7));
  EXPECT_EQ(file(2), file(3));
  auto selector = decode_configuration_selector(file(2));
  ASSERT_TRUE(selector.ok());
  EXPECT_EQ(selector->epoch, 2u);
  EXPECT_EQ(selector->slot, 1);
  EXPECT_EQ(selector->previous, platform::sha256(first_selector));

  // Three rotations from slot 0 at epoch 1 end on slot 1 at epoch 4, each naming its parent.
  for (std::uint64_t sequence : {8, 9}) {
    const std::string parent = file(2);
    ASSERT_TRUE(commit_configuration_to_store(*state, envelope(sequence), kNow).value());
    EXPECT_EQ(decode_configuration_selector(file(2))->previous, platform::sha256(parent));
  }
  // The commits update `state` in place: the epoch goes 1, 2, 3, 4 and the slot 0, 1, 0, 1.
  EXPECT_EQ(state->selector.epoch, 4u);
  EXPECT_EQ(state->selector.slot, 1);
  auto reloaded = load();
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().message;
  EXPECT_EQ(reloaded->configuration.configuration.sequence, 9u);
}

TEST_F(ConfigurationStoreTest, DeclinedEnvelopesWriteNothing) {
  testing::install_first_store_state(folder(), frame(5));
  auto state = load();
  ASSERT_TRUE(state.ok());
  const std::array<std::string, 4> before = {file(0), file(1), file(2), file(3)};
  // A repeated, an older, an expired and an unreadable envelope. Declining them is not an error:
  // the commit succeeds and returns false.
  for (const std::string& offered :
       {envelope(5), envelope(4), envelope(9, kNow), std::string("not an envelope")}) {
    auto changed = commit_configuration_to_store(*state, offered, kNow);
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    EXPECT_FALSE(*changed);
  }
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(file(i), before[i]) << i;
  EXPECT_EQ(state->configuration.configuration.sequence, 5u);
}

TEST_F(ConfigurationStoreTest, SurvivesAStopBetweenAnyTwoWrites) {
  // After 0, 1 or 2 of the three writes the process "stops"; the next load must find either
  // the old configuration or finish the new one, never anything else.
  const std::vector<std::uint64_t> expected_after = {5, 5, 7, 7};
  // The three writes are one data slot and two selectors. After one write no selector names the
  // new data, so sequence 5 stays in force; after two, one selector does, and loading completes
  // the change to 7.
  for (std::size_t writes = 0; writes <= 3; ++writes) {
    testing::install_first_store_state(folder(), frame(5));
    {
      // The inner block ends the state and the armed fault before the store is loaded again.
      auto state = load();
      ASSERT_TRUE(state.ok());
      // Each slot write is three file steps (write, length, flush): fail the first of write
      // number `writes` + 1, so every write after `writes` touches nothing.
      testing::ArmedFileFault armed({3 * writes + 1, platform::FileFaultEffect::fail});
      auto changed = commit_configuration_to_store(*state, envelope(7), kNow);
      // When `writes` is 3 the fault is set for step 10, which a commit of nine steps does not
      // reach, so that round succeeds.
      if (writes < 3) {
        EXPECT_EQ(outcome(changed), "protected service input refused: Persistence") << writes;
        // After a failed write the state in memory may no longer agree with the files, so it
        // refuses even a valid newer envelope until the store is loaded again.
        EXPECT_EQ(outcome(commit_configuration_to_store(*state, envelope(8), kNow)),
                  "configuration rotation requires recovery after persistence failure");
      } else {
        EXPECT_TRUE(changed.ok() && *changed);
      }
    }
    auto reloaded = load();
    ASSERT_TRUE(reloaded.ok()) << writes << ": " << reloaded.error().message;
    EXPECT_EQ(reloaded->configuration.configuration.sequence, expected_after[writes]) << writes;
    // Loading has brought both selector copies back to the same bytes, whichever write was the
    // last to succeed.
    EXPECT_EQ(file(2), file(3)) << writes;
    // The reloaded state commits normally again.
    auto next = commit_configuration_to_store(*reloaded, envelope(8), kNow);
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_TRUE(*next);
    EXPECT_EQ(load()->configuration.configuration.sequence, 8u);
    fs::remove_all(folder());
  }
}

// Stopped or failed at any write, length change or flush of its files, a commit leaves the store
// loading the old configuration or the new one.
TEST_F(ConfigurationStoreTest, ACommitIsOldOrNewAfterEveryFileStep) {
  testing::CrashCommit commit;
  // Recreates the same starting store with sequence 5, so each run differs only in where it is
  // interrupted.
  commit.prepare = [&] {
    fs::remove_all(folder());
    testing::install_first_store_state(folder(), frame(5));
  };
  commit.commit = [&] {
    auto state = load();
    if (!state) return false;
    auto changed = commit_configuration_to_store(*state, envelope(7), kNow);
    return changed.ok() && *changed;
  };
  // Loads as a restarted service would, including any repair, and judges by the sequence in force.
  // A store that does not load, or holds neither 5 nor 7, counts as damaged.
  commit.inspect = [&] {
    auto state = load();
    if (!state) return testing::StoredState::damaged;
    switch (state->configuration.configuration.sequence) {
      case 5:
        return testing::StoredState::old_state;
      case 7:
        return testing::StoredState::new_state;
      default:
        return testing::StoredState::damaged;
    }
  };
  auto report = testing::run_crash_loop(commit);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(report.faults.empty()) << report.faults.front();
  EXPECT_EQ(report.steps, 9u);  // three slot writes of three steps each
}

TEST_F(ConfigurationStoreTest, RecoveryRules) {
  const std::string f5 = frame(5);
  const std::string f7 = frame(7);
  // Takes the digest from the data it is given, so a case can break one link, such as slot or
  // parent, and keep the others correct.
  auto selector = [](std::uint64_t epoch, std::uint8_t slot, const std::string& data,
                     std::optional<Bytes32> previous) {
    return selector_bytes(Selector{epoch, slot, platform::sha256(data), previous});
  };
  // A non-zero parent digest that belongs to none of the selectors here. Epochs above 1 need a
  // parent to pass the shape check, and "wrong parent" uses it as a mismatch.
  Bytes32 some{};
  some.fill(9);
  const std::string older = selector(7, 0, f5, some);
  const std::string newer = selector(8, 1, f7, platform::sha256(older));
  struct Case {
    const char* name;
    std::string data0, data1, sel0, sel1;
    std::string expected;
    bool repaired;
    std::uint64_t sequence = 7;  // in force after a repair
  };
  // Two different selectors are repaired only if the newer one is exactly one epoch ahead, uses
  // the other slot, names the older one's digest as its parent and leads to a higher signed
  // sequence. Thus 9 after 7 is refused, and so is sequence 5 in both slots. "first selector torn"
  // puts 20 bytes of the newer text over the older: that changes just the epoch from 7 to 8, the
  // checksum no longer fits, and the intact older selector keeps 5 in force.
  const std::vector<Case> cases = {
      {"completes", f5, f7, newer, older, "ok", true},
      {"older selector ahead in file 1", f5, f7, older, newer, "ok", true},
      {"equal epochs", f5, f7, selector(7, 1, f7, some), older,
       "configuration selector equivocation", false},
      {"skipped epoch", f5, f7, selector(9, 1, f7, platform::sha256(older)), older,
       "configuration selector parent/epoch binding", false},
      {"same slot", f5, f7, selector(8, 0, f5, platform::sha256(older)), older,
       "configuration selector parent/epoch binding", false},
      {"wrong parent", f5, f7, selector(8, 1, f7, some), older,
       "configuration selector parent/epoch binding", false},
      {"not newer", f5, frame(5), selector(8, 1, frame(5), platform::sha256(older)), older,
       "configuration recovered signed sequence rollback", false},
      {"older data broken", "QV2CFG01", f7, newer, older, "configuration selected data binding",
       false},
      // A crash inside a selector write leaves that file torn and the other whole.
      {"second selector torn", f5, f7, newer, older.substr(0, 20), "ok", true},
      {"first selector torn", f5, f7, newer.substr(0, 20) + older.substr(20), older, "ok", true, 5},
      {"torn beside broken data", "QV2CFG01", f7, newer.substr(0, 20), older,
       "configuration selected data binding", false},
      {"both selectors undecodable", f5, f7, newer.substr(0, 20), older.substr(0, 20),
       "EOF while parsing", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(folder());
    put(0, c.data0);
    put(1, c.data1);
    put(2, c.sel0);
    put(3, c.sel1);
    auto state = load();
    const std::string got = outcome(state);
    // Compares only the beginning, because the parser's message may continue after "EOF while
    // parsing".
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
    // A repair makes the two selector files equal. On a refusal they must still differ, which
    // shows that the store did not overwrite one with the other.
    EXPECT_EQ(file(2) == file(3), c.repaired) << c.name;
    if (c.repaired) {
      EXPECT_EQ(state->configuration.configuration.sequence, c.sequence) << c.name;
    }
    fs::remove_all(folder());
  }
}

TEST_F(ConfigurationStoreTest, SelectedDataMustMatchAndHoldOneRecord) {
  const std::string f5 = frame(5);
  // Removes the 8-byte magic from the second frame, so the result is a well-formed history of two
  // records. The history reader accepts such a file, but a slot may hold only one.
  const std::string two = f5 + frame(7).substr(8);
  std::string flipped = f5;
  // Byte 20 lies inside the envelope, which starts at 12 after the magic and the length.
  flipped[20] ^= 1;
  struct Case {
    std::string data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {two, "configuration rotation requires one signed record per slot"},
      {"", "configuration selected data binding"},
  };
  for (const auto& c : cases) {
    // An empty `data` marks the case where a good frame is installed first, so that the selector
    // is correct, and the slot is damaged afterwards.
    testing::install_first_store_state(folder(), c.data.empty() ? f5 : c.data);
    if (c.data.empty()) put(0, flipped);  // the data no longer has the selector's digest
    EXPECT_EQ(outcome(load()), c.expected);
    fs::remove_all(folder());
  }
  // The unselected data file is never read, even when it is corrupt; an expired
  // configuration still loads.
  testing::install_first_store_state(
      folder(),
      encode_configuration_frame(envelope(5, kNow + 10), signer_.authority(), kNow).value());
  put(1, "garbage");
  // Loading is given no current time, so it cannot judge expiry; commit receives the time and
  // does.
  EXPECT_EQ(outcome(load()), "ok");
}

TEST_F(ConfigurationStoreTest, StoreFileFaultsAreRefusedInputs) {
  testing::install_first_store_state(folder(), frame(5));
  // Opened before the file is altered, because the fault under test is a change between opening
  // and loading.
  auto store = ConfigurationStore::open(folder());
  ASSERT_TRUE(store.ok());
  put(3, file(3) + " ");  // the length changed after the store recorded it
  EXPECT_EQ(outcome(load_configuration_store(std::move(*store), signer_.authority())),
            "protected service input refused: Evidence");

  // The old file must go first, since a symlink cannot be created over an existing name. Slot 1 is
  // not the selected one, yet open() refuses the store because of it.
  fs::remove(folder() / kConfigurationStoreFiles[1]);
  fs::create_symlink(folder() / kConfigurationStoreFiles[0],
                     folder() / kConfigurationStoreFiles[1]);
  EXPECT_EQ(outcome(load()), "open: Untrusted");
}

TEST_F(ConfigurationStoreTest, ServiceStoreLivesUnderTheMachineRoot) {
  const fs::path root = dir_.path() / "machine";
  testing::install_first_store_state(root / "ProgramData" / "Quorvan" / "Gen2" / "Configuration",
                                     frame(5));
  ::setenv("QUORVAN_MACHINE_ROOT", root.c_str(), 1);
  // Finds the folder through QUORVAN_MACHINE_ROOT, so the variable has to be set before this call.
  // Once it is unset, opening fails with Persistence.
  auto store = open_gen2_configuration_store();
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(load_configuration_store(std::move(*store), signer_.authority())
                ->configuration.configuration.sequence,
            5u);
  ::unsetenv("QUORVAN_MACHINE_ROOT");
  auto rootless = open_gen2_configuration_store();
  ASSERT_FALSE(rootless.ok());
  EXPECT_EQ(rootless.error(), FileError::Persistence);
}

TEST_F(ConfigurationStoreTest, EpochExhausted) {
  const std::string f5 = frame(5);
  Bytes32 some{};
  some.fill(9);
  // Both selector files get these same bytes, so loading has nothing to repair. The previous
  // digest is needed because the epoch is above 1.
  const std::string last = selector_bytes(
      Selector{std::numeric_limits<std::uint64_t>::max(), 0, platform::sha256(f5), some});
  fs::create_directories(folder());
  put(0, f5);
  put(1, "");
  put(2, last);
  put(3, last);
  auto state = load();
  ASSERT_TRUE(state.ok()) << state.error().message;
  // The next epoch would wrap round to 0, so the commit is refused with an error rather than
  // declined with false.
  EXPECT_EQ(outcome(commit_configuration_to_store(*state, envelope(7), kNow)),
            "configuration epoch exhausted");
  // Slot 1 is where the new frame would have gone; still being empty, it shows that the refusal
  // came before the first write.
  EXPECT_EQ(file(1), "");
}

TEST_F(ConfigurationStoreTest, SlotWriterBounds) {
  testing::install_first_store_state(folder(), frame(5));
  auto store = ConfigurationStore::open(folder());
  ASSERT_TRUE(store.ok());
  const std::string before = file(2);
  // Selector files hold at most 4,096 bytes. An oversized write, a slot index beyond the four
  // files and an empty write give the same error and leave file 2 as it was.
  EXPECT_EQ(store->write_slot(2, std::string(4'097, 'x')).error(), FileError::Evidence);
  EXPECT_EQ(store->write_slot(4, "x").error(), FileError::Evidence);
  EXPECT_EQ(store->write_slot(2, "").error(), FileError::Evidence);
  EXPECT_EQ(file(2), before);
  EXPECT_TRUE(store->write_slot(2, std::string(4'096, 'x')).ok());
  EXPECT_TRUE(store->write_slot(1, std::string(kStoreDataLimit, 'd')).ok());
  // Follows a write of the largest allowed size, so the file must be cut to the new length;
  // otherwise old bytes would remain after "short".
  EXPECT_TRUE(store->write_slot(1, "short").ok());
  EXPECT_EQ(file(1), "short");
  // The store still accepts the file after changing its length itself, whereas a length changed
  // from outside is refused as Evidence.
  EXPECT_EQ(store->read_file(1).value(), "short");
}

}  // namespace
}  // namespace quorvan::v1_data_plane
