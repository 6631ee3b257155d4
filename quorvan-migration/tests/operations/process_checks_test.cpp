#include "quorvan_migration/operations/process_checks.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/files/machine_root.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
using platform::ProcessTokenFacts;
using platform::Sid;
using platform::TokenGroup;

constexpr std::uint32_t kPlain =
    platform::kGroupMandatory | platform::kGroupEnabledByDefault | platform::kGroupEnabled;

// A child that runs `program` (or, without one, only waits) until released; it can drop to an
// ordinary uid first.
class Child {
 public:
  explicit Child(const std::filesystem::path& program = {}, std::optional<uid_t> uid = {}) {
    int release[2];
    EXPECT_EQ(::pipe(release), 0);
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(release[1]);
      ::close(ready[0]);
      if (uid && ::setresuid(*uid, *uid, *uid) != 0) ::_exit(3);
      if (!program.empty()) {
        // cat holds until its standard input ends; the ready pipe closes with the exec.
        ::dup2(release[0], 0);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(4);
      }
      ::close(ready[1]);
      char byte = 0;
      [[maybe_unused]] auto n = ::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(release[0]);
    ::close(ready[1]);
    release_ = release[1];
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 0);  // closed by the exec or by the child
    ::close(ready[0]);
  }
  ~Child() {
    end();
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Lets the child end and waits until it has, leaving it unreaped.
  void end() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

Sid route_sid() { return platform::service_sid(kRouteServiceName); }

ProcessTokenFacts route_service_token() {
  ProcessTokenFacts token;
  token.elevated = true;
  token.user = platform::local_system_sid();
  token.session_id = 0;
  token.groups = {{platform::everyone_sid(), kPlain}, {route_sid(), kPlain}};
  token.restricted = {{route_sid(), kPlain}};
  return token;
}

TEST(RouteServiceToken, OnlyTheRestrictedServiceInSessionZeroAsSystemPasses) {
  ASSERT_TRUE(check_route_service_token(route_service_token()).ok());
  const Sid short_sid(7, 1);
  struct Case {
    const char* what;
    std::function<void(ProcessTokenFacts&)> change;
  };
  const Case cases[] = {
      {"interactive session", [](auto& t) { t.session_id = 1; }},
      {"another user", [](auto& t) { t.user = platform::account_sid_for_uid(1000); }},
      {"service SID deny-only",
       [](auto& t) { t.groups[1].attributes |= platform::kGroupUseForDenyOnly; }},
      {"service SID not enabled", [](auto& t) { t.groups[1].attributes = 0; }},
      {"no restricted SIDs", [](auto& t) { t.restricted.clear(); }},
      {"restricted SID deny-only",
       [](auto& t) { t.restricted[0].attributes |= platform::kGroupUseForDenyOnly; }},
      {"no groups", [](auto& t) { t.groups.clear(); }},
      {"1,025 groups",
       [](auto& t) { t.groups.resize(1025, TokenGroup{platform::everyone_sid(), kPlain}); }},
      {"a SID of 7 bytes", [&](auto& t) { t.groups.push_back({short_sid, kPlain}); }},
      {"another service's SID",
       [](auto& t) { t.groups[1].sid = t.restricted[0].sid = platform::service_sid("Other"); }},
  };
  for (const auto& c : cases) {
    ProcessTokenFacts token = route_service_token();
    c.change(token);
    auto checked = check_route_service_token(token);
    ASSERT_FALSE(checked.ok()) << c.what;
    EXPECT_EQ(checked.error(), MigrationError::Untrusted) << c.what;
  }
  ProcessTokenFacts most = route_service_token();
  most.groups.resize(1024, TokenGroup{platform::everyone_sid(), kPlain});
  EXPECT_TRUE(check_route_service_token(most).ok());
  // Restricted SIDs need no enabled flag.
  ProcessTokenFacts plain_restricted = route_service_token();
  plain_restricted.restricted[0].attributes = 0;
  EXPECT_TRUE(check_route_service_token(plain_restricted).ok());
}

TEST(ProcessChecks, AnElevatedRunningProcessIsProvedAndAnEndedOneIsPending) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs an elevated test process";
  Child child;
  auto handle = open_checked_process(child.pid());
  ASSERT_TRUE(handle.ok());
  EXPECT_TRUE(require_elevated_live_process(*handle).ok());
  auto created = live_process_creation_time(*handle);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(*created, *platform::process_creation_time(*handle));
  auto user = process_user_sid(*handle);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(*user, platform::local_system_sid());
  EXPECT_TRUE(process_session_id(*handle).ok());

  child.end();  // ended, not yet reaped: its facts can still be read, and do not count
  const MigrationError ended = MigrationError::plain(Variant::PendingOperation);
  auto elevated = require_elevated_live_process(*handle);
  ASSERT_FALSE(elevated.ok());
  EXPECT_EQ(elevated.error(), ended);
  auto late = live_process_creation_time(*handle);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), ended);
  auto late_user = process_user_sid(*handle);
  ASSERT_FALSE(late_user.ok());
  EXPECT_EQ(late_user.error(), ended);
}

TEST(ProcessChecks, AnOrdinaryUserIsNotElevatedAndAFailedQueryIsUntrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs an elevated test process to drop from";
  Child ordinary({}, 1000);
  auto handle = open_checked_process(ordinary.pid());
  ASSERT_TRUE(handle.ok());
  auto elevated = require_elevated_live_process(*handle);
  ASSERT_FALSE(elevated.ok());
  EXPECT_EQ(elevated.error(), MigrationError::Untrusted);
  auto token = verify_route_service_token(*handle);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(), MigrationError::Untrusted);

  auto zero = open_checked_process(0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), MigrationError::Untrusted);

  test::TemporaryMachine machine;
  auto self = open_checked_process(platform::current_process_id());
  ASSERT_TRUE(self.ok());
  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "OpenProcessToken", 5).ok());
  auto unread = require_elevated_live_process(*self);
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error(), MigrationError::Untrusted);
  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "GetProcessTimes", 5).ok());
  auto no_time = live_process_creation_time(*self);
  ASSERT_FALSE(no_time.ok());
  EXPECT_EQ(no_time.error(), MigrationError::Untrusted);
}

TEST(ProcessChecks, TheImagePathMatchesFoldingOnlyAsciiLetters) {
  test::TemporaryMachine machine;
  const auto folder = machine.root() / "Ärger";
  std::filesystem::create_directories(folder);
  const auto program = folder / "Prog";
  std::filesystem::copy_file("/bin/cat", program);
  Child child(program);
  auto handle = open_checked_process(child.pid());
  ASSERT_TRUE(handle.ok());
  const std::string root = machine.root().string();
  std::string shouted = root + "/Ärger/PROG";
  EXPECT_TRUE(verify_process_image_path(*handle, program).ok());
  EXPECT_TRUE(verify_process_image_path(*handle, shouted).ok());
  for (const std::string& other : {root + "/ärger/Prog", root + "/Ärger/Prog/", root + "/Ärger/Pro"}) {
    auto refused = verify_process_image_path(*handle, other);
    ASSERT_FALSE(refused.ok()) << other;
    EXPECT_EQ(refused.error(), MigrationError::Untrusted) << other;
  }
  child.end();
  auto ended = verify_process_image_path(*handle, program);
  ASSERT_FALSE(ended.ok());
  // An ended process has no image left to read: that is its end, not a refusal.
  EXPECT_EQ(ended.error(), MigrationError::plain(Variant::PendingOperation));
}

TEST(SessionStrings, TheBufferHoldsOneTerminatedText) {
  auto units = [](std::u16string text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t u : text) {
      bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
  };
  auto ok = check_session_string_buffer(units(std::u16string(u"Console") + u'\0'));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "Console");
  auto only_nul = check_session_string_buffer(units(std::u16string(1, u'\0')));
  ASSERT_TRUE(only_nul.ok());
  EXPECT_EQ(only_nul.value(), "");
  auto longest = check_session_string_buffer(units(std::u16string(511, u'x') + u'\0'));
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest.value().size(), 511u);

  std::vector<std::uint8_t> odd = units(std::u16string(u"ab") + u'\0');
  odd.push_back(0);
  const std::vector<std::uint8_t> refused[] = {
      {},
      odd,
      units(std::u16string(512, u'x') + u'\0'),        // 1,026 bytes
      units(u"abc"),                                    // no terminator
      units(std::u16string(u"a\0b", 3) + u'\0'),       // an earlier NUL
      units(std::u16string(1, char16_t(0xDC00)) + u'\0'),  // an unpaired surrogate
  };
  for (const auto& buffer : refused) {
    auto result = check_session_string_buffer(buffer);
    ASSERT_FALSE(result.ok()) << buffer.size();
    EXPECT_EQ(result.error(), MigrationError::Untrusted);
  }
}

TEST(SessionStrings, TheServicesSessionIsAskedOfTheSystem) {
  test::TemporaryMachine machine;
  auto station = query_session_string(0, platform::SessionInfoClass::WinStationName);
  ASSERT_TRUE(station.ok());
  EXPECT_EQ(station.value(), "Services");
  auto user = query_session_string(0, platform::SessionInfoClass::UserName);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user.value(), "");
  auto unknown = query_session_string(0xFFFFFFF0u, platform::SessionInfoClass::UserName);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), MigrationError::Untrusted);
  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "WTSQuerySessionInformationW", 5).ok());
  auto failed = query_session_string(0, platform::SessionInfoClass::WinStationName);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), MigrationError::Untrusted);
}

}  // namespace
}  // namespace quorvan::migration
