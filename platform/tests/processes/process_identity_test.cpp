/*
 * Puts real processes through the identity queries (start time, token, image name) and checks the
 * SIDs and descriptor texts those rest on. Child supplies a process whose groups, exit and reaping
 * the test controls, and a ProcessHandle is opened on it once it is ready. The service test joins
 * a group id derived from a name, a record file under the machine root and the SID that the token
 * then shows. Faults are injected under a machine root too, one at a time, and cleared before the
 * next.
 */
#include "platform/processes/process_identity.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "platform/files/machine_root.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

// A child that waits on a pipe until released; before it tells the parent it is ready it may
// take a group as its only supplementary group and, optionally, as its real and effective gid.
class Child {
 public:
  // Returns after the child has reported ready, so its group changes are complete before a test
  // opens a handle or reads a token.
  explicit Child(std::optional<gid_t> group = std::nullopt, bool as_primary = false) {
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      if (group) {
        // setgroups replaces the whole list, so none of the inherited supplementary groups remain.
        // The child leaves through _exit, which skips the exit handlers and buffered output it
        // copied from the test program.
        if (::setgroups(1, &*group) != 0) ::_exit(3);
        if (as_primary && ::setresgid(*group, *group, *group) != 0) ::_exit(4);
      }
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
      // Nothing is ever written to this pipe: the read ends when the last write end closes. The
      // child therefore had to close its own copy of that end above, or it would wait for itself.
      [[maybe_unused]] auto n = ::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    // If the child exits early, this read returns 0 and the expectation fails. That works because
    // the parent has closed its own write end; otherwise it would block here.
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
  }
  ~Child() {
    end();
    // After reap() the pid may already name another child, so it must not be waited for again.
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Lets the child exit and waits until it has, leaving it unreaped.
  void end() {
    if (release_ >= 0) ::close(release_);
    // end() can run several times, from a test, from reap() and from the destructor. The -1 keeps
    // a later call from closing a descriptor number that has since been reused.
    release_ = -1;
    // WNOWAIT leaves the ended child as a zombie, so its pid stays taken and a test can look at
    // the time between exit and reaping. Once the child is reaped, the call fails and returns at
    // once.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void reap() {
    end();
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool reaped_ = false;
};

// A Windows FILETIME counts steps of 100 ns from 1601. The constant is the start of 1970 in those
// steps, 11,644,473,600 seconds times 10,000,000, and dividing nanoseconds by 100 brings the Unix
// time to the same unit.
std::uint64_t filetime_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return 116444736000000000ULL +
         static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100);
}

TEST(ProcessIdentity, AHandleNamesOneProcessUntilItEnds) {
  Child child;
  auto handle = ProcessHandle::open(child.pid());
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(handle->pid(), child.pid());
  EXPECT_TRUE(handle->running());
  auto created = process_creation_time(*handle);
  ASSERT_TRUE(created.ok());
  auto again = process_creation_time(*handle);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*created, *again);
  // Clock ticks are coarse: the start lies within a second before now.
  EXPECT_LE(*created, filetime_now());
  // The bound allows one minute: 10,000,000 steps of 100 ns make a second, times 60.
  EXPECT_GT(*created + 10'000'000ULL * 60, filetime_now());
  child.end();
  // The child is a zombie now: its pid still exists, but it must already count as ended.
  EXPECT_FALSE(handle->running());
  child.reap();
  EXPECT_FALSE(handle->running());
  auto gone = ProcessHandle::open(child.pid());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), win32::kInvalidParameter);
  auto zero = ProcessHandle::open(0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), win32::kInvalidParameter);
}

TEST(ProcessIdentity, AServiceGroupStandsForTheRegisteredServicesSid) {
  // Without the right to set groups the child would exit with 3 before it is ready.
  if (::geteuid() != 0) GTEST_SKIP() << "setting groups needs the superuser";
  test::TemporaryMachine machine;
  std::filesystem::create_directories(machine.root() / "services" / "records");
  // The file's name carries the registration, and an empty object is enough content. It has to
  // exist before the token is queried.
  std::ofstream(machine.root() / "services" / "records" / "ExampleService.json") << "{}";
  const gid_t group = service_group_id("ExampleService");
  EXPECT_GE(group, kServiceGroupBase);
  const Sid sid = service_sid("ExampleService");

  Child plain_member(group, false);
  auto handle = ProcessHandle::open(plain_member.pid());
  ASSERT_TRUE(handle.ok());
  auto token = query_process_token(*handle);
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(token->elevated);
  EXPECT_EQ(token->user, local_system_sid());
  ASSERT_EQ(token->groups.size(), 3u);
  EXPECT_EQ(token->groups[0].sid, everyone_sid());
  // The positions matter: everyone comes first and the service's group last. The entry between
  // them is not checked.
  EXPECT_EQ(token->groups[2].sid, sid);
  // Masking both bits checks two things at once: enabled is set and deny-only is clear.
  EXPECT_EQ(token->groups[2].attributes & (kGroupEnabled | kGroupUseForDenyOnly), kGroupEnabled);
  // Holding the group as a supplementary one does not restrict the token; having it as the primary
  // gid does, as the next child shows.
  EXPECT_TRUE(token->restricted.empty());

  // Forked while plain_member lives, this child inherits a copy of the write end that releases
  // plain_member. It must therefore end first, which its later declaration ensures; in the other
  // order the wait for plain_member would never finish.
  Child restricted(group, true);
  auto restricted_handle = ProcessHandle::open(restricted.pid());
  ASSERT_TRUE(restricted_handle.ok());
  auto restricted_token = query_process_token(*restricted_handle);
  ASSERT_TRUE(restricted_token.ok());
  ASSERT_EQ(restricted_token->restricted.size(), 1u);
  EXPECT_EQ(restricted_token->restricted[0].sid, sid);

  // Without a registration the group names no service.
  std::filesystem::remove(machine.root() / "services" / "records" / "ExampleService.json");
  // The handle is the same as before, so the registration is looked up at each query and not kept
  // from the time of opening.
  auto unregistered = query_process_token(*restricted_handle);
  ASSERT_TRUE(unregistered.ok());
  EXPECT_NE(unregistered->groups[2].sid, sid);
  EXPECT_TRUE(unregistered->restricted.empty());
}

TEST(ProcessIdentity, TheServiceSidIsTheHashOfTheUpperCasedName) {
  EXPECT_EQ(sid_to_string(service_sid("QuorvanGen2RouteService")),
            "S-1-5-80-806082652-2373865737-3101996348-625322843-836475946");
  EXPECT_EQ(service_sid("quorvangen2routeservice"), service_sid("QuorvanGen2RouteService"));
  // Group ids come from the names as well; if two services shared one, a process of the first
  // would pass for the second.
  EXPECT_NE(service_group_id("QuorvanGen2RouteService"),
            service_group_id("QuorvanProtectionRecovery"));
}

TEST(ProcessIdentity, TheImageIsTheProgramTheProcessRuns) {
  auto self = ProcessHandle::open(current_process_id());
  ASSERT_TRUE(self.ok());
  auto image = process_image_name(*self);
  ASSERT_TRUE(image.ok());
  auto program = current_program_path();
  ASSERT_TRUE(program.ok());
  // canonical() resolves links, so the comparison holds even if the program was started through
  // one.
  EXPECT_EQ(std::filesystem::path(*image), std::filesystem::canonical(*program));
}

TEST(ProcessIdentity, EachQueryFailsThroughItsFaultPoint) {
  test::TemporaryMachine machine;
  // Opened before any fault is set, because opening is itself one of the calls made to fail.
  auto self = ProcessHandle::open(current_process_id());
  ASSERT_TRUE(self.ok());
  for (const char* operation :
       {"OpenProcess", "GetProcessTimes", "OpenProcessToken", "QueryFullProcessImageNameW"}) {
    ASSERT_TRUE(set_injected_fault(machine.root(), operation, 31).ok());
    // Stays 0 if the query succeeds in spite of the fault, which then fails the comparison with 31
    // below.
    std::uint32_t code = 0;
    if (std::string_view(operation) == "OpenProcess") {
      auto r = ProcessHandle::open(current_process_id());
      code = r.ok() ? 0 : r.error();
    } else if (std::string_view(operation) == "GetProcessTimes") {
      auto r = process_creation_time(*self);
      code = r.ok() ? 0 : r.error();
    } else if (std::string_view(operation) == "OpenProcessToken") {
      auto r = query_process_token(*self);
      code = r.ok() ? 0 : r.error();
    } else {
      auto r = process_image_name(*self);
      code = r.ok() ? 0 : r.error();
    }
    EXPECT_EQ(code, 31u) << operation;
    ASSERT_TRUE(set_injected_fault(machine.root(), operation, std::nullopt).ok());
  }
  EXPECT_TRUE(query_process_token(*self).ok());
}

TEST(SecurityDescriptorText, OwnerAndGroupPrecedeTheAccessList) {
  auto full = object_security_from_sddl("O:BAG:SYD:P(A;;GA;;;SY)", 1);
  ASSERT_TRUE(full.ok());
  // BA is the built-in Administrators group, S-1-5-32-544.
  const std::uint32_t admins[] = {32, 544};
  EXPECT_EQ(full->owner, make_sid(5, admins));
  EXPECT_EQ(full->group, local_system_sid());
  EXPECT_TRUE(full->dacl_protected);
  ASSERT_EQ(full->dacl.size(), 1u);
  auto owner_only = object_security_from_sddl("O:S-1-5-21-1-2-3-1000", 1);
  ASSERT_TRUE(owner_only.ok());
  EXPECT_EQ(sid_to_string(*owner_only->owner), "S-1-5-21-1-2-3-1000");
  EXPECT_FALSE(owner_only->group.has_value());
  // In turn: an empty owner, an unknown alias, an empty group, the group ahead of the owner, and
  // an unknown part after the owner.
  for (const char* bad : {"O:", "O:XXD:", "O:SYG:", "G:SYO:SYD:", "O:SYX:"}) {
    auto refused = object_security_from_sddl(bad, 1);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), identity_error::kInvalidParameter) << bad;
  }
}

}  // namespace
}  // namespace quorvan::platform
