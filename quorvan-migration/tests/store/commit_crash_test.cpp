// Every commit of the slot pair, stopped at each of its writes, cuts and flushes in turn (the
// process ends there as a crash would; a write torn half way, or, for appends, rotations and the
// opening before them, at every length from none of its bytes to all of them), leaves files that
// open as the old state or the new one, and never as anything else.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/files/store_file_io.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/store/slot_pair.hpp"
#include "quorvan_migration/store/store_files_cell.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "support/sample_records.hpp"
#include "support/temp_store_dir.hpp"

namespace quorvan::migration {
namespace {

enum class Outcome { stopped, finished };

// How a run stopped at a chosen length of its n-th step ended: cut there, at its last length
// (nothing longer to try at that step), or finished before it.
enum class Cut { torn, last, finished };

class CommitCrash : public testing::TempStoreDir {
 protected:
  std::shared_ptr<StoreFilesCell> cell_at(const std::filesystem::path& dir) {
    auto handle = platform::ProtectedDirectory::open(dir);
    if (!handle) return nullptr;
    auto cell = StoreFilesCell::open(std::move(*handle), true);
    return cell ? *cell : nullptr;
  }

  // Runs `commit` in a child that stops at its n-th file step.
  Outcome run_stopped(const std::filesystem::path& dir, std::uint64_t n,
                      const std::function<bool(std::shared_ptr<StoreFilesCell>)>& commit) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto cell = cell_at(dir);
      if (cell == nullptr) ::_exit(2);
      platform::arm_file_fault(platform::FileFault{n, platform::FileFaultEffect::stop});
      ::_exit(commit(cell) ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    EXPECT_TRUE(code == 0 || code == platform::kFileFaultStopStatus) << "child ended with " << code;
    return code == platform::kFileFaultStopStatus ? Outcome::stopped : Outcome::finished;
  }

  // Starts `commit` in a child that stops at its n-th file step, letting `kept` bytes of it
  // through when it is a write.
  pid_t start_cut(const std::filesystem::path& dir, std::uint64_t n, std::uint64_t kept,
                  const std::function<bool(std::shared_ptr<StoreFilesCell>)>& commit) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto cell = cell_at(dir);
      if (cell == nullptr) ::_exit(2);
      platform::arm_file_fault(
          platform::FileFault{n, platform::FileFaultEffect::stop, platform::win32::kWriteFault, kept});
      ::_exit(commit(cell) ? 0 : 1);
    }
    return child;
  }

  Cut end_of_cut(pid_t child, const std::string& at) {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child) << at;
    EXPECT_TRUE(WIFEXITED(status)) << at;
    const int code = WEXITSTATUS(status);
    if (code == platform::kFileFaultStopStatus) return Cut::torn;
    if (code == platform::kFileFaultStopLastStatus) return Cut::last;
    EXPECT_EQ(code, 0) << "child ended with " << code << " at " << at;
    return Cut::finished;
  }

  // Cuts `commit` at every length of each of its steps in turn, each time over a store `prepare`
  // made, and hands what each cut left to `check`; gives the count of cuts. A step's lengths are
  // tried several at once, each in its own child over its own store, on a memory file system
  // where there is one: thousands of cuts, each with its flushes, must not take minutes.
  std::uint64_t cut_everywhere(
      const std::function<void(const std::filesystem::path&)>& prepare,
      const std::function<bool(std::shared_ptr<StoreFilesCell>)>& commit,
      const std::function<void(const std::filesystem::path&, bool finished, const std::string&)>&
          check) {
    constexpr std::uint64_t kAtOnce = 8;
    std::error_code ec;
    std::filesystem::path base = root_ / "cuts";
    if (std::filesystem::is_directory("/dev/shm", ec)) {
      base = std::filesystem::path("/dev/shm") / ("quorvan-cuts-" + std::to_string(::getpid()));
    }
    std::filesystem::create_directories(base);
    struct Cleanup {
      std::filesystem::path path;
      ~Cleanup() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
    } cleanup{base};
    std::uint64_t cuts = 0;
    for (std::uint64_t n = 1;; ++n) {
      for (std::uint64_t first = 0;; first += kAtOnce) {
        std::vector<std::pair<std::filesystem::path, pid_t>> runs;
        for (std::uint64_t kept = first; kept < first + kAtOnce; ++kept) {
          auto dir = base / std::to_string(runs.size());
          std::filesystem::remove_all(dir, ec);
          std::filesystem::create_directory(dir);
          std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
          prepare(dir);
          if (::testing::Test::HasFatalFailure()) return cuts;
          runs.emplace_back(dir, start_cut(dir, n, kept, commit));
        }
        bool step_done = false;
        bool finished = false;
        std::uint64_t kept = first;
        for (const auto& [dir, child] : runs) {
          const std::string at = "step " + std::to_string(n) + " length " + std::to_string(kept++);
          const Cut cut = end_of_cut(child, at);
          if (step_done) continue;  // a length past the write's own: the same cut again
          ++cuts;
          check(dir, cut == Cut::finished, at);
          finished = cut == Cut::finished;
          step_done = cut != Cut::torn;
        }
        if (finished || ::testing::Test::HasFatalFailure()) return cuts;
        if (step_done) break;
      }
    }
  }

  std::filesystem::path fresh_dir(std::uint64_t n) {
    auto dir = root_ / std::to_string(n);
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return dir;
  }

  const Journal genesis_ = testing::genesis_record();
  Expected original() { return *genesis_original(genesis_); }
};

// The eight slot-pair files as a store check reads them.
std::array<std::string, kSlotFileCount> contents_of(StoreFilesCell& cell) {
  std::array<std::string, kSlotFileCount> out;
  for (unsigned slot = 0; slot < 2; ++slot) {
    for (SlotFileKind kind : {SlotFileKind::meta, SlotFileKind::log, SlotFileKind::witness,
                              SlotFileKind::selector}) {
      out[*slot_file_position(kind, slot)] = *cell.read(kind, slot);
    }
  }
  return out;
}

Journal next_of(const Journal& j) {
  return *next_journal_record(j, JournalPhase::install_driver);
}
std::string body_of(const Journal& j) {
  return *encode_journal_entry(j);
}

TEST_F(CommitCrash, CreationIsReadyOnlyWhenWholeAndRestartsOverItsLeftovers) {
  std::uint64_t n = 1;
  for (;; ++n) {
    const auto dir = fresh_dir(n);
    const Outcome outcome = run_stopped(dir, n, [&](std::shared_ptr<StoreFilesCell> cell) {
      return initialize_store_from_genesis(cell, genesis_).ok();
    });
    auto cell = cell_at(dir);
    ASSERT_NE(cell, nullptr);
    auto opened = open_store_slot_pair(cell, original());
    if (opened.ok()) {
      EXPECT_EQ(opened->ledger.tail, genesis_) << n;
    } else {
      EXPECT_EQ(outcome, Outcome::stopped) << n;
    }
    // Creation starts over on what the cut left and gives the same store.
    auto again = initialize_store_from_genesis(cell, genesis_);
    ASSERT_TRUE(again.ok()) << n;
    EXPECT_EQ(again->ledger.tail, genesis_);
    if (outcome == Outcome::finished) break;
  }
  EXPECT_GT(n, 20u);  // every write and flush of the creation was cut in turn
}

// The whole store's creation (anchor, slot pair, ready marker), cut at each of its writes: no store
// or the whole one, and the next creation always finishes it.
TEST_F(CommitCrash, AStoreCreationCutAnywhereIsAbsentOrWholeAndFinishesNextTime) {
  std::uint64_t n = 1;
  for (;; ++n) {
    const auto machine = fresh_dir(n);
    ::setenv(platform::kMachineRootVariable, machine.c_str(), 1);
    const pid_t child = ::fork();
    if (child == 0) {
      platform::arm_file_fault(platform::FileFault{n, platform::FileFaultEffect::stop});
      ::_exit(bootstrap_install_store(testing::id16(200), genesis_).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == platform::kFileFaultStopStatus) << n << " " << code;
    // A reader sees the new store or none: not yet marked ready (Binding), no anchor
    // (Persistence), or an anchor cut before its end (Journal), never another state.
    auto seen = read_install_store();
    if (seen.ok()) {
      EXPECT_EQ(seen->current, genesis_) << n;
    } else {
      EXPECT_NE(code, 0) << n;
      const auto variant = seen.error().variant();
      EXPECT_TRUE(variant == MigrationError::Variant::Binding ||
                  variant == MigrationError::Variant::Persistence ||
                  variant == MigrationError::Variant::Journal)
          << n << " " << seen.error().debug();
    }
    {
      auto again = bootstrap_install_store(testing::id16(200), genesis_);
      ASSERT_TRUE(again.ok()) << n << " " << again.error().debug();
      EXPECT_EQ(again->slots().ledger.tail, genesis_) << n;
    }
    auto read = read_install_store();
    ASSERT_TRUE(read.ok()) << n << " " << read.error().debug();
    EXPECT_EQ(read->current, genesis_) << n;
    if (code == 0) break;
  }
  ::unsetenv(platform::kMachineRootVariable);
  EXPECT_GT(n, 20u);
}

// A stop that tears the log entry or its witness record leaves a write no witness proves yet: the
// next opening cuts it off and the store opens as it was, or with the entry whole and pending.
TEST_F(CommitCrash, AnAppendIsAllOldOrAllNew) {
  const Journal second = next_of(genesis_);
  std::uint64_t old_states = 0;
  std::uint64_t n = 1;
  for (;; ++n) {
    const auto dir = fresh_dir(n);
    {
      auto cell = cell_at(dir);
      ASSERT_NE(cell, nullptr);
      ASSERT_TRUE(initialize_store_from_genesis(cell, genesis_).ok());
    }
    const Outcome outcome = run_stopped(dir, n, [&](std::shared_ptr<StoreFilesCell> cell) {
      auto state = open_store_slot_pair(cell, original());
      return state.ok() && append_store_journal(*state, 1, body_of(second)).ok();
    });
    auto cell = cell_at(dir);
    ASSERT_NE(cell, nullptr);
    // A reader, before any opening settles what the cut left, takes the old or the new state.
    auto before = load_committed_state(contents_of(*cell), original());
    ASSERT_TRUE(before.ok()) << n << " " << before.error().debug();
    EXPECT_TRUE(*before == genesis_ || *before == second) << n;
    auto opened = open_store_slot_pair(cell, original());
    ASSERT_TRUE(opened.ok()) << n << " " << opened.error().debug();
    if (opened->ledger.pending) {
      EXPECT_EQ(opened->ledger.tail, second) << n;
      ASSERT_TRUE(complete_pending_witness(opened->ledger).ok());
    }
    const Journal tail = opened->ledger.tail;
    EXPECT_TRUE(tail == genesis_ || tail == second) << n;
    if (tail == genesis_) ++old_states;
    EXPECT_EQ(*before, tail) << n;  // the state the opening took
    auto after = load_committed_state(contents_of(*cell), original());
    ASSERT_TRUE(after.ok()) << n << " " << after.error().debug();
    EXPECT_EQ(*after, tail) << n;
    // Whichever state it opened in, the store goes on from it.
    const Journal next = next_of(tail);
    EXPECT_TRUE(append_store_journal(*opened, tail.sequence, body_of(next)).ok()) << n;
    if (outcome == Outcome::finished) {
      EXPECT_EQ(tail, second);
      break;
    }
  }
  EXPECT_GE(n, 4u);
  EXPECT_GE(old_states, 1u);  // the torn log entry came back as the old state
}

TEST_F(CommitCrash, ARotationIsAllOldOrAllNew) {
  std::uint64_t n = 1;
  for (;; ++n) {
    const auto dir = fresh_dir(n);
    Journal tail = genesis_;
    {
      auto cell = cell_at(dir);
      ASSERT_NE(cell, nullptr);
      auto state = initialize_store_from_genesis(cell, genesis_);
      ASSERT_TRUE(state.ok());
      for (int i = 0; i < 3; ++i) {
        Journal next = next_of(tail);
        ASSERT_TRUE(append_store_journal(*state, tail.sequence, body_of(next)).ok());
        tail = next;
      }
    }
    // The child opens the pair first, which rewrites the selectors: those steps are cut too.
    const Outcome outcome = run_stopped(dir, n, [&](std::shared_ptr<StoreFilesCell> cell) {
      auto state = open_store_slot_pair(cell, original());
      return state.ok() && rotate_store_slot(*state).ok();
    });
    auto cell = cell_at(dir);
    ASSERT_NE(cell, nullptr);
    // A reader before the opening takes the same state: the rotation moves no record.
    auto before = load_committed_state(contents_of(*cell), original());
    ASSERT_TRUE(before.ok()) << n << " " << before.error().debug();
    EXPECT_EQ(*before, tail) << n;
    auto opened = open_store_slot_pair(cell, original());
    ASSERT_TRUE(opened.ok()) << n << " " << opened.error().debug();
    EXPECT_EQ(opened->ledger.tail, tail) << n;
    auto after = load_committed_state(contents_of(*cell), original());
    ASSERT_TRUE(after.ok()) << n << " " << after.error().debug();
    EXPECT_EQ(*after, tail) << n;
    EXPECT_LE(opened->current.epoch, 1u) << n;
    if (outcome == Outcome::finished) {
      EXPECT_EQ(opened->current.epoch, 1u);
    }
    // The store stays usable whichever state it opened in.
    Journal next = next_of(tail);
    EXPECT_TRUE(append_store_journal(*opened, tail.sequence, body_of(next)).ok()) << n;
    if (outcome == Outcome::finished) break;
  }
  EXPECT_GT(n, 10u);
}

// The append after an opening, each of its writes and the opening's selector writes stopped at
// every length: a reader and the next opening take the old state or the new, and agree.
TEST_F(CommitCrash, AnAppendCutAtEveryLengthOfEveryWriteIsAllOldOrAllNew) {
  const Journal second = next_of(genesis_);
  const Journal third = next_of(second);
  std::uint64_t old_states = 0;
  const auto prepare = [&](const std::filesystem::path& dir) {
    auto cell = cell_at(dir);
    ASSERT_NE(cell, nullptr);
    auto state = initialize_store_from_genesis(cell, genesis_);
    ASSERT_TRUE(state.ok());
    // The slot already holds more than its checkpoint, as after any first append.
    ASSERT_TRUE(append_store_journal(*state, 1, body_of(second)).ok());
  };
  const auto commit = [&](std::shared_ptr<StoreFilesCell> cell) {
    auto state = open_store_slot_pair(cell, original());
    return state.ok() && append_store_journal(*state, 2, body_of(third)).ok();
  };
  const auto check = [&](const std::filesystem::path& dir, bool finished, const std::string& at) {
    auto cell = cell_at(dir);
    ASSERT_NE(cell, nullptr);
    auto before = load_committed_state(contents_of(*cell), original());
    ASSERT_TRUE(before.ok()) << at << " " << before.error().debug();
    auto opened = open_store_slot_pair(cell, original());
    ASSERT_TRUE(opened.ok()) << at << " " << opened.error().debug();
    if (opened->ledger.pending) {
      ASSERT_TRUE(complete_pending_witness(opened->ledger).ok()) << at;
    }
    const Journal tail = opened->ledger.tail;
    EXPECT_TRUE(tail == second || tail == third) << at;
    EXPECT_EQ(*before, tail) << at;
    if (finished) {
      EXPECT_EQ(tail, third) << at;
    }
    if (tail == second) ++old_states;
    auto after = load_committed_state(contents_of(*cell), original());
    ASSERT_TRUE(after.ok()) << at << " " << after.error().debug();
    EXPECT_EQ(*after, tail) << at;
    EXPECT_TRUE(append_store_journal(*opened, tail.sequence, body_of(next_of(tail))).ok()) << at;
  };
  const std::uint64_t cuts = cut_everywhere(prepare, commit, check);
  EXPECT_GT(cuts, 500u);  // each selector and each log entry cut at every one of its lengths
  EXPECT_GE(old_states, 1u);
}

// A rotation after an opening, each write stopped at every length: the rotation moves no record,
// so every cut reads and opens with the same tail, in the old slot or the new.
TEST_F(CommitCrash, ARotationCutAtEveryLengthOfEveryWriteKeepsItsTail) {
  Journal tail = genesis_;
  for (int i = 0; i < 2; ++i) tail = next_of(tail);
  const auto prepare = [&](const std::filesystem::path& dir) {
    auto cell = cell_at(dir);
    ASSERT_NE(cell, nullptr);
    auto state = initialize_store_from_genesis(cell, genesis_);
    ASSERT_TRUE(state.ok());
    for (Journal at = genesis_; !(at == tail);) {
      const Journal next = next_of(at);
      ASSERT_TRUE(append_store_journal(*state, at.sequence, body_of(next)).ok());
      at = next;
    }
  };
  const auto commit = [&](std::shared_ptr<StoreFilesCell> cell) {
    auto state = open_store_slot_pair(cell, original());
    return state.ok() && rotate_store_slot(*state).ok();
  };
  const auto check = [&](const std::filesystem::path& dir, bool finished, const std::string& at) {
    auto cell = cell_at(dir);
    ASSERT_NE(cell, nullptr);
    auto before = load_committed_state(contents_of(*cell), original());
    ASSERT_TRUE(before.ok()) << at << " " << before.error().debug();
    EXPECT_EQ(*before, tail) << at;
    auto opened = open_store_slot_pair(cell, original());
    ASSERT_TRUE(opened.ok()) << at << " " << opened.error().debug();
    EXPECT_EQ(opened->ledger.tail, tail) << at;
    EXPECT_LE(opened->current.epoch, 1u) << at;
    if (finished) {
      EXPECT_EQ(opened->current.epoch, 1u) << at;
    }
    auto after = load_committed_state(contents_of(*cell), original());
    ASSERT_TRUE(after.ok()) << at << " " << after.error().debug();
    EXPECT_EQ(*after, tail) << at;
    EXPECT_TRUE(append_store_journal(*opened, tail.sequence, body_of(next_of(tail))).ok()) << at;
  };
  EXPECT_GT(cut_everywhere(prepare, commit, check), 1000u);
}

// A marker written by the exact-file rule, cut at any write, is completed by the next write and
// never left different from its bytes.
TEST_F(CommitCrash, AMarkerWriteCompletesAfterACut) {
  std::uint64_t n = 1;
  for (;; ++n) {
    const auto machine = fresh_dir(n);
    ::setenv(platform::kMachineRootVariable, machine.c_str(), 1);
    { ASSERT_TRUE(bootstrap_install_store(testing::id16(200), genesis_).ok()); }
    const pid_t child = ::fork();
    if (child == 0) {
      auto store = open_install_store();
      if (!store) ::_exit(2);
      platform::arm_file_fault(platform::FileFault{n, platform::FileFaultEffect::stop});
      ::_exit(record_verifier_intent(*store).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == platform::kFileFaultStopStatus) << code;
    auto store = open_install_store();
    ASSERT_TRUE(store.ok()) << n;
    ASSERT_TRUE(record_verifier_intent(*store).ok()) << n;
    if (code == 0) break;
  }
  ::unsetenv(platform::kMachineRootVariable);
  EXPECT_GT(n, 2u);
}

}  // namespace
}  // namespace quorvan::migration
