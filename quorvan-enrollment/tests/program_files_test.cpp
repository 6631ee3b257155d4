// The user-facing programs' folder, its removal, and the Start-menu shortcut's placement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_types/start_menu_link.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/program_folders.hpp"
#include "quorvan_enrollment/client/program_files.hpp"
#include "quorvan_enrollment/client/start_menu_shortcut.hpp"
#include "testing/processes/crash_loop.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
using Variant = MigrationError::Variant;

// The removal tests expect deletion in this order: with the second program held, the first is
// already gone and the third is still there. This list only lays the files out, so reordering it
// here changes no expectation.
const char* const kPrograms[] = {"QuorvanUpdate.exe", "QuorvanClient.exe", "Quorvan.exe",
                                 "QuorvanUninstall.exe"};

// Repeats by hand the path that program_files_install_dir() must return.
// ProgramFolders.TheMachineRootIsTheSystemDrive compares the two, so the other tests can look at
// the disk through this helper without asking the code under test where to look.
fs::path install_dir(const test::TemporaryMachine& m) {
  return m.root() / "Program Files" / "Quorvan";
}
// The last component is a folder for the shortcut alone, so the removal tests can expect the whole
// folder to disappear with the link.
fs::path shortcut_dir(const test::TemporaryMachine& m) {
  return m.root() / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Quorvan";
}

// Reads in binary so that shortcut bytes compare exactly. A file that cannot be opened gives an
// empty string, so a comparison with real content fails as a normal test failure.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// The mode is set after writing and replaces the old one, so the process's umask has no say in it.
// The default 0755 lets other users read and run the file, which the removal demands of a program:
// a 0750 uninstaller is refused below. An existing file is overwritten in place.
void write_all(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0755)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, mode, fs::perm_options::replace);
}

// The install folder with its four programs, as a deployment leaves it.
void lay_out_programs(const test::TemporaryMachine& m) {
  // Passing true creates the folder, which the writes below need. A failed ASSERT here returns
  // from this helper only. The calling test is marked failed but still goes on to its next
  // statement.
  ASSERT_TRUE(open_protected_program_files_dir(true).ok());
  for (const char* name : kPrograms)
    write_all(install_dir(m) / name, std::string("program ") + name);
}

// A running program: an open of the file holding a range of it, as the model's share modes do.
struct HeldFile {
  // The lock goes with the handle, so leaving the scope or resetting an optional that holds this
  // object stands for the program ending. A failed open shows up as a failed lock expectation.
  explicit HeldFile(const fs::path& path) : handle(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    EXPECT_TRUE(platform::lock_file_range(handle, 0, 1).ok());
  }
  platform::FileHandle handle;
};

// A path that cannot be examined gives 0 instead of stopping the test.
std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A lock request blocked on the file of this inode (the kernel lists waiters with "->").
bool lock_waiter_on(const std::string& inode_field) {
  // Each line of this kernel table is one lock, naming its file as major:minor:inode followed by a
  // space. Callers therefore pass the inode framed as ":412 ", which matches "08:01:412 0 0" but
  // not "08:01:9412 0 0".
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode_field) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The bytes the placement code should put on disk, built for the install folder's drive-letter
// path and not its path on the test machine. If building fails, the expectation is recorded and an
// empty string lets the caller carry on.
std::string built_shortcut() {
  auto bytes = api_types::build_start_menu_link("C:\\Program Files\\Quorvan");
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

TEST(ProgramFolders, TheMachineRootIsTheSystemDrive) {
  test::TemporaryMachine m;
  // The machine's root directory stands for the drive itself, and whatever lies under it is
  // rewritten with backslashes: root/Program Files/Quorvan becomes C:\Program Files\Quorvan.
  EXPECT_EQ(platform::system_drive_path(m.root()).value(), "C:\\");
  EXPECT_EQ(platform::system_drive_path(install_dir(m)).value(), "C:\\Program Files\\Quorvan");
  // A sibling of the root shares all but its last component, yet it is not under the root, so it
  // has no drive path and is refused instead of being mapped.
  auto outside = platform::system_drive_path(m.root().parent_path() / "elsewhere");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), MigrationError::Untrusted);
  EXPECT_EQ(program_files_install_dir().value(), install_dir(m));
}

TEST(ProgramFilesFolder, IsCreatedForUsersToReadAndRunAndRefusedOtherwise) {
  test::TemporaryMachine m;
  // Without permission to create, a missing folder is an error and not a reason to make one.
  auto missing = open_protected_program_files_dir(false);
  ASSERT_FALSE(missing.ok());
  ASSERT_TRUE(open_protected_program_files_dir(true).ok());
  // Only the bits for other users are compared: a folder of mode 0755 leaves 5, read and run
  // without write.
  EXPECT_EQ(fs::status(install_dir(m)).permissions() & fs::perms::others_all,
            fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(open_protected_program_files_dir(false).ok());

  // Each mode breaks one condition. For other users, 0754 lacks run, 0751 lacks read and 0757 adds
  // write. 0775 gives them the right 5 but lets the group write. All four must end in the same
  // Untrusted error.
  const struct {
    const char* what;
    fs::perms mode;
  } refused[] = {
      {"users may only read", fs::perms(0754)},
      {"users may only run", fs::perms(0751)},
      {"users may write", fs::perms(0757)},
      {"the group may write", fs::perms(0775)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    fs::permissions(install_dir(m), c.mode, fs::perm_options::replace);
    auto opened = open_protected_program_files_dir(false);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), MigrationError::Untrusted);
  }
}

TEST(ProgramFilesRemoval, RemovesTheProgramsTheFolderAndTheShortcut) {
  test::TemporaryMachine m;
  lay_out_programs(m);
  ASSERT_TRUE(create_start_menu_shortcut().ok());
  // The argument says whether a running uninstaller may be left behind, and the returned value
  // says whether one was. False together with success therefore means that everything is gone.
  auto removed = remove_program_files_install(false);
  ASSERT_TRUE(removed.ok()) << removed.error().debug();
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(fs::exists(install_dir(m)));
  EXPECT_FALSE(fs::exists(shortcut_dir(m)));

  // Nothing left to remove: still success, no uninstaller remaining.
  auto again = remove_program_files_install(false);
  // Missing programs, a missing folder and a missing shortcut all count as already removed, so a
  // removal can be repeated.
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST(ProgramFilesRemoval, AProgramInUseStopsItInOrder) {
  test::TemporaryMachine m;
  lay_out_programs(m);
  {
    // Holding the second program shows both sides of the stopping point. The true passed below
    // excuses only the uninstaller, so another program in use still ends the removal with
    // PendingOperation.
    HeldFile client(install_dir(m) / "QuorvanClient.exe");
    auto removed = remove_program_files_install(true);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().variant(), Variant::PendingOperation);
    // What was deleted before the stop stays deleted. Nothing is restored, so a later attempt has
    // to accept a folder with some programs already missing, as the calls below do.
    EXPECT_FALSE(fs::exists(install_dir(m) / "QuorvanUpdate.exe"));
    EXPECT_TRUE(fs::exists(install_dir(m) / "QuorvanClient.exe"));
    EXPECT_TRUE(fs::exists(install_dir(m) / "Quorvan.exe"));
  }
  // A running uninstaller is kept with its folder only when that is allowed.
  HeldFile uninstaller(install_dir(m) / "QuorvanUninstall.exe");
  // The same held file gives two outcomes: PendingOperation when nothing may remain, and success
  // with the value true when the uninstaller may.
  auto refused = remove_program_files_install(false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::PendingOperation);
  auto kept = remove_program_files_install(true);
  ASSERT_TRUE(kept.ok()) << kept.error().debug();
  EXPECT_TRUE(*kept);
  EXPECT_FALSE(fs::exists(install_dir(m) / "Quorvan.exe"));
  EXPECT_TRUE(fs::exists(install_dir(m) / "QuorvanUninstall.exe"));
}

// The uninstaller left running is removed once it ends, its ending waking the wait; while it
// runs past the deadline it stays, after one attempt when the deadline has already passed.
TEST(ProgramFilesRemoval, TheRemainingUninstallerGoesWhenItEnds) {
  test::TemporaryMachine m;
  // With no install folder there is nothing to wait for, so even a deadline that has already
  // passed gives success.
  ASSERT_TRUE(remove_remaining_uninstaller(std::chrono::steady_clock::now()).ok()) << "no folder";
  lay_out_programs(m);
  // Kept in an optional so the hold can be ended in the middle of the test, while the removal is
  // waiting for it.
  auto uninstaller = std::make_optional<HeldFile>(install_dir(m) / "QuorvanUninstall.exe");
  // value_or(false) makes one assertion cover two failures: the removal returning an error, and
  // the removal reporting that no uninstaller was kept.
  ASSERT_TRUE(remove_program_files_install(true).value_or(false));
  auto running = remove_remaining_uninstaller(std::chrono::steady_clock::now());
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().variant(), Variant::PendingOperation);
  EXPECT_TRUE(fs::exists(install_dir(m) / "QuorvanUninstall.exe"));

  // Starts as a failure so that a thread which never stores its result cannot pass for a success.
  // The main thread reads it only after join(), which orders the two accesses without a lock.
  base::Result<void, MigrationError> removed = base::fail(MigrationError::Persistence);
  std::thread remover([&] {
    removed =
        remove_remaining_uninstaller(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  });
  // The uninstaller ends once the remover waits on it, as the kernel's lock table shows.
  const std::string inode =
      ":" + std::to_string(inode_of(install_dir(m) / "QuorvanUninstall.exe")) + " ";
  // Half of the remover's 60 seconds. If the remover never blocks, this loop ends first and the
  // test can say so, where otherwise it would spin without end.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!lock_waiter_on(inode) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(lock_waiter_on(inode)) << "the remover never waited";
  // Released only after the waiter has been seen. An earlier release could let the first attempt
  // succeed, and the wake-up from a blocked lock would go untested.
  uninstaller.reset();
  remover.join();
  ASSERT_TRUE(removed.ok()) << removed.error().debug();
  EXPECT_FALSE(fs::exists(install_dir(m)));
}

// The uninstall entry's thread removes the uninstaller once it ends, and is joined, not left.
TEST(ProgramFilesRemoval, TheUninstallEntrysThreadRemovesTheUninstallerWhenItEnds) {
  test::TemporaryMachine m;
  lay_out_programs(m);
  auto uninstaller = std::make_optional<HeldFile>(install_dir(m) / "QuorvanUninstall.exe");
  ASSERT_TRUE(remove_program_files_install(true).value_or(false));
  // The removal may already be running when start() returns, but the file is still held, so the
  // uninstaller must still exist at the next check.
  auto removal = UninstallerRemoval::start();
  ASSERT_TRUE(removal.ok());
  EXPECT_TRUE(fs::exists(install_dir(m) / "QuorvanUninstall.exe"));
  // The hold has to end before join(). Joined first, the thread would be waiting for a program
  // that only this test can end.
  uninstaller.reset();
  removal->join();
  EXPECT_FALSE(fs::exists(install_dir(m)));
}

// The uninstaller as the removal finds it: the program its own processes were started from,
// which opens for reading only while they run. Each program carries its signature beside it.
TEST(ProgramFilesRemoval, TheRunningUninstallersOwnFileIsKeptUntilItsProcessesEnd) {
  test::TemporaryMachine m;
  lay_out_programs(m);
  // The signature files get the program's name as content. What matters below is that each one
  // disappears along with its program.
  for (const char* name : kPrograms) write_all(install_dir(m) / (std::string(name) + ".p7s"), name);
  const fs::path uninstaller = install_dir(m) / "QuorvanUninstall.exe";
  // copy_file refuses an existing target by default, so the placeholder goes first. A real
  // executable is needed because the kernel denies write opens of a file while a process is
  // running from it, and no lock is involved.
  fs::remove(uninstaller);
  fs::copy_file("/bin/sleep", uninstaller);
  // Set explicitly so the outcome does not depend on the mode /bin/sleep has on the host.
  fs::permissions(uninstaller, fs::perms(0755), fs::perm_options::replace);
  // The elevated copy and the copy that started it, both ended and reaped by the test.
  struct Running {
    std::vector<pid_t> pids;
    // Signals all the processes before waiting for any, then reaps each one. Clearing the list
    // makes a second call harmless: without it the destructor would signal process numbers that
    // are already reaped and may belong to something else by then.
    void end() {
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
      for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
      pids.clear();
    }
    // A failed ASSERT returns early from the test, and this keeps the sleeping copies from
    // outliving it.
    ~Running() { end(); }
  } running;
  const std::string program = uninstaller.string();
  // posix_spawn takes non-const pointers but does not write through them. The 600-second sleep
  // outlasts the 60-second deadline below, so the copies end only when the test kills them.
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
  // With two processes on one file, the removal cannot succeed after seeing just one of them end.
  for (int copy = 0; copy < 2; ++copy) {
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    running.pids.push_back(pid);
  }

  auto refused = remove_program_files_install(false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::PendingOperation) << refused.error().debug();
  auto kept = remove_program_files_install(true);
  ASSERT_TRUE(kept.ok()) << kept.error().debug();
  EXPECT_TRUE(*kept);
  for (const char* name : {"QuorvanUpdate.exe", "QuorvanClient.exe", "Quorvan.exe"}) {
    EXPECT_FALSE(fs::exists(install_dir(m) / name)) << name;
    EXPECT_FALSE(fs::exists(install_dir(m) / (std::string(name) + ".p7s"))) << name;
  }
  // The deadline is already reached, so this makes one attempt and reports PendingOperation
  // without waiting for the sleepers.
  auto still = remove_remaining_uninstaller(std::chrono::steady_clock::now());
  ASSERT_FALSE(still.ok());
  EXPECT_EQ(still.error().variant(), Variant::PendingOperation);
  EXPECT_TRUE(fs::exists(uninstaller));

  // Both ending lets the waiting removal take the file, its signature and the folder.
  base::Result<void, MigrationError> removed = base::fail(MigrationError::Persistence);
  std::thread remover([&] {
    removed =
        remove_remaining_uninstaller(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  });
  // Unlike the held-lock test, nothing here waits for the remover to block first. The processes
  // may end before or after its first attempt, and both orders must lead to a complete removal.
  running.end();
  remover.join();
  ASSERT_TRUE(removed.ok()) << removed.error().debug();
  EXPECT_FALSE(fs::exists(install_dir(m)));
}

// The thread `tid` of this process is blocked in a wait on descriptors (poll or ppoll), as the
// kernel shows it.
bool waits_on_descriptors(pid_t tid) {
  // The first word of this file is the number of the system call the thread is blocked in, or
  // "running" when it is not blocked. On x86-64, 7 is poll and 271 is ppoll. If the thread is
  // gone, nothing is read and the answer is false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;
  in >> number;
  return number == "7" || number == "271";
}

// The uninstaller's process on its way out, past the point where the system names its image but
// still holding the file (as while a busy machine tears its memory down): the removal waits for
// that process to end and then takes the file, instead of giving up on a holder it cannot see.
TEST(ProgramFilesRemoval, AnUninstallerOnItsWayOutIsWaitedForThoughItsImageIsNoLongerNamed) {
  test::TemporaryMachine m;
  lay_out_programs(m);
  const fs::path uninstaller = install_dir(m) / "QuorvanUninstall.exe";
  fs::remove(uninstaller);
  fs::copy_file(QUORVAN_LEAVING_PROGRAM, uninstaller);
  fs::permissions(uninstaller, fs::perms(0755), fs::perm_options::replace);
  int input[2];
  int output[2];
  // Close-on-exec matters: the child keeps only the ends duplicated onto its descriptors 0 and 1.
  // Had it inherited the write end of its own input, closing the test's end would never give it
  // end-of-file.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  const std::string program = uninstaller.string();
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  // The test's end of the program's input. Closing it is the signal that lets the program finish,
  // so it has to stay open until the removal has been seen waiting.
  platform::FileHandle keep_running(input[1]);
  platform::FileHandle said(output[0]);
  char ready[6] = {};
  // Blocks until the program has reached the state under test. The test has closed its own copy of
  // the write end, so a program that dies early gives end-of-file and a failed assertion, not a
  // hang.
  ASSERT_EQ(::read(said.get(), ready, sizeof ready), 6) << "the program did not get ready";
  // The six characters fill the buffer with no room for a terminator, hence the explicit length.
  ASSERT_EQ(std::string(ready, 6), "ready\n");

  auto kept = remove_program_files_install(true);
  ASSERT_TRUE(kept.ok()) << kept.error().debug();
  ASSERT_TRUE(*kept) << "the file in use was not kept";

  // Both are atomic because the main thread polls them while the remover runs. A tid of 0 means
  // the thread has not reported itself yet.
  std::atomic<pid_t> remover_tid{0};
  std::atomic<bool> finished{false};
  base::Result<void, MigrationError> removed = base::fail(MigrationError::Persistence);
  std::thread remover([&] {
    // Published before the removal begins, so the main thread can look the thread up while it is
    // blocked.
    remover_tid = static_cast<pid_t>(::gettid());
    removed =
        remove_remaining_uninstaller(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    finished = true;
  });
  // The process ends once the removal waits for it (or the removal has given up).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool waited = false;
  // Also ends when the removal returns early. In that case waited stays false and the expectation
  // below names the reason, where a wait for the full time limit would hide it.
  while (!finished && std::chrono::steady_clock::now() < give_up) {
    const pid_t tid = remover_tid;
    if (tid != 0 && waits_on_descriptors(tid)) {
      waited = true;
      break;
    }
    std::this_thread::yield();
  }
  EXPECT_TRUE(waited) << "the removal did not wait for the process on its way out";
  // Assigning an empty handle closes the pipe and so ends the program. This must come before
  // join(), because the remover is waiting for exactly that.
  keep_running = platform::FileHandle();
  // The child is reaped only after the remover has finished. The removal must therefore treat a
  // process that has ended but is not yet reaped as ended.
  remover.join();
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(removed.ok()) << removed.error().debug();
  EXPECT_FALSE(fs::exists(install_dir(m)));
}

TEST(ProgramFilesRemoval, NeverDeletesThroughALinkOrAFileUsersCannotRun) {
  test::TemporaryMachine m;
  lay_out_programs(m);
  const fs::path target = m.root() / "elsewhere.exe";
  write_all(target, "not ours");
  fs::remove(install_dir(m) / "Quorvan.exe");
  // The link sits where a program is expected and points at a file outside the folder. The removal
  // must neither follow it nor delete it: both the link and its target are checked afterwards.
  fs::create_symlink(target, install_dir(m) / "Quorvan.exe");
  auto refused = remove_program_files_install(false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Untrusted);
  EXPECT_TRUE(fs::is_symlink(install_dir(m) / "Quorvan.exe"));
  EXPECT_EQ(read_all(target), "not ours");

  fs::remove(install_dir(m) / "Quorvan.exe");
  // The link is gone by now, so this refusal comes from the mode alone: 0750 gives other users no
  // access, and the folder is opened without complaint.
  write_all(install_dir(m) / "QuorvanUninstall.exe", "uninstaller", fs::perms(0750));
  auto unreadable = remove_program_files_install(false);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), MigrationError::Untrusted);
  EXPECT_TRUE(fs::exists(install_dir(m) / "QuorvanUninstall.exe"));
}

TEST(SetupCopy, IsRemovedWithItsFolder) {
  test::TemporaryMachine m;
  // With no setup folder present the removal succeeds, like the other removals in this file.
  ASSERT_TRUE(remove_setup_copy().ok());
  const fs::path folder = m.root() / "ProgramData" / "Quorvan-Setup";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
  // Mode 0700 is accepted here although other users cannot run the file. The rule that refuses a
  // 0750 uninstaller in the install folder does not apply to the setup copy.
  write_all(folder / "Quorvan-Setup.exe", "setup", fs::perms(0700));
  ASSERT_TRUE(remove_setup_copy().ok());
  EXPECT_FALSE(fs::exists(folder));
}

TEST(StartMenuShortcutPlacement, WritesTheBuiltBytesOnceAndRemovesOnlyThose) {
  test::TemporaryMachine m;
  ASSERT_TRUE(remove_start_menu_shortcut().ok());
  ASSERT_TRUE(create_start_menu_shortcut().ok());
  // The second call finds the exact bytes in place and succeeds, so creation can be repeated.
  ASSERT_TRUE(create_start_menu_shortcut().ok());
  const fs::path link = shortcut_dir(m) / "Quorvan.lnk";
  EXPECT_EQ(read_all(link), built_shortcut());
  EXPECT_EQ(fs::status(link).permissions() & fs::perms::others_all,
            fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(remove_start_menu_shortcut().ok());
  EXPECT_FALSE(fs::exists(shortcut_dir(m)));

  const std::string built = built_shortcut();
  std::string flipped = built;
  // Changing one bit keeps the length the same, so only a comparison of content can tell the two
  // apart. The index requires a shortcut longer than 100 bytes.
  flipped[100] = static_cast<char>(flipped[100] ^ 1);
  const struct {
    const char* what;
    std::string bytes;
  } foreign[] = {
      {"same size, other bytes", flipped},
      {"longer", built + "x"},
      {"a prefix", built.substr(0, 10)},
  };
  for (const auto& c : foreign) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(create_start_menu_shortcut().ok());
    write_all(link, c.bytes);
    // Success here means that no shortcut of ours is left, not that the path is empty. A file with
    // any other content is left untouched, even a 10-byte prefix of our own shortcut.
    ASSERT_TRUE(remove_start_menu_shortcut().ok());
    EXPECT_EQ(read_all(link), c.bytes);
    // Cleared by the test itself: creation refuses a file that is neither the shortcut nor a
    // prefix of it, so the next round's create would fail on the flipped or lengthened bytes.
    fs::remove(link);
  }
}

TEST(StartMenuShortcutPlacement, VerificationHoldsOnlyForTheExactShortcutAndWritesNothing) {
  test::TemporaryMachine m;
  EXPECT_FALSE(verify_start_menu_shortcut());
  ASSERT_TRUE(create_start_menu_shortcut().ok());
  EXPECT_TRUE(verify_start_menu_shortcut());
  const fs::path link = shortcut_dir(m) / "Quorvan.lnk";
  const std::string built = built_shortcut();
  std::string flipped = built;
  flipped[100] = static_cast<char>(flipped[100] ^ 1);
  // Verification is stricter than creation. The 40-byte prefix, which creation would complete,
  // counts as no shortcut here, and the bytes must be the same after the check as before it.
  for (const std::string& edited : {flipped, built + "x", built.substr(0, 40)}) {
    write_all(link, edited);
    EXPECT_FALSE(verify_start_menu_shortcut());
    EXPECT_EQ(read_all(link), edited);
  }
  fs::remove(link);
  EXPECT_FALSE(verify_start_menu_shortcut());
  // A check that finds nothing must not repair it: the file is still absent afterwards.
  EXPECT_FALSE(fs::exists(link));
}

TEST(StartMenuShortcutPlacement, CompletesItsOwnPrefixAndRefusesAnotherFile) {
  test::TemporaryMachine m;
  ASSERT_TRUE(create_start_menu_shortcut().ok());
  const fs::path link = shortcut_dir(m) / "Quorvan.lnk";
  const std::string built = built_shortcut();
  // Leaves what an interrupted write could leave: the first 40 bytes and nothing after them.
  // Creation recognises them as its own and finishes the file.
  write_all(link, built.substr(0, 40));
  ASSERT_TRUE(create_start_menu_shortcut().ok());
  EXPECT_EQ(read_all(link), built);
  write_all(link, "a shortcut of the user's");
  // This text is not a prefix of the shortcut, so creation treats the file as someone else's and
  // reports Binding. Removal meets the same situation with success and leaves the file alone.
  auto refused = create_start_menu_shortcut();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Binding);
}

// Stopped or failed at any file step, the shortcut is absent, whole, or a prefix that the next
// creation completes.
TEST(StartMenuShortcutPlacement, ACreationCutShortIsCompletedByTheNext) {
  test::TemporaryMachine m;
  const fs::path link = shortcut_dir(m) / "Quorvan.lnk";
  const std::string built = built_shortcut();
  testing::CrashCommit create;
  // Each run starts without the folder, so the steps that create it are interrupted too, not just
  // the write of the file.
  create.prepare = [&] { fs::remove_all(shortcut_dir(m)); };
  create.commit = [] { return create_start_menu_shortcut().ok(); };
  create.inspect = [&] {
    if (!fs::exists(link)) return testing::StoredState::old_state;
    const std::string held = read_all(link);
    if (held != built) {
      // A partial file must be a prefix of the built bytes, and an empty file counts as one. It
      // must also be completed by one more creation. Failing either check marks the state as
      // damaged.
      if (!built.starts_with(held) || !create_start_menu_shortcut().ok()) {
        return testing::StoredState::damaged;
      }
    }
    // Read again because the creation above may have completed the file since held was taken.
    return read_all(link) == built ? testing::StoredState::new_state
                                   : testing::StoredState::damaged;
  };
  auto report = testing::run_crash_loop(create);
  // Guards against an empty pass: a loop that found no step to interrupt would also report no
  // faults.
  EXPECT_GT(report.steps, 0u);
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(report.faults.empty()) << report.faults.front();
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
