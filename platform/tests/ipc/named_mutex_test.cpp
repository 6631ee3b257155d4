#include "platform/ipc/named_mutex.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/security/caller_identity.hpp"
#include "platform/files/machine_root.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

ObjectSecurity security(std::string_view sddl) {
  auto parsed = object_security_from_sddl(sddl, 1);
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? parsed.value() : ObjectSecurity{};
}

mode_t mode_of(std::string_view leaf) {
  auto path = object_socket_path("mutex", leaf, false);
  struct stat info {};
  EXPECT_TRUE(path && ::stat(path->c_str(), &info) == 0);
  return info.st_mode & 0777;
}

// Who may open the mutex is what its descriptor allows: one only the system and administrators
// may use is open to nobody else, one authenticated users may wait on is open to every local
// user, and another account's file standing in an administrators' mutex's place is refused.
TEST(NamedMutexTest, ItsFileIsOpenToWhomItsDescriptorAllows) {
  test::TemporaryMachine machine;
  const auto administrators = security("D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  const auto everyone_signed_in = security("D:(A;;0x00100001;;;AU)(A;;GA;;;SY)(A;;GA;;;BA)");

  auto restricted = NamedMutex::create("Global\\Restricted", administrators);
  ASSERT_TRUE(restricted.ok());
  EXPECT_EQ(mode_of("Restricted"), 0600u);
  EXPECT_TRUE(NamedMutex::create("Global\\Restricted", administrators).ok());

  auto shared = NamedMutex::create("Global\\Shared", everyone_signed_in);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(mode_of("Shared"), 0666u);

  // A file another account made under the name, or one left open to others, is not the mutex.
  auto squatted = object_socket_path("mutex", "Squatted", true);
  ASSERT_TRUE(squatted);
  std::ofstream(*squatted).write(std::string(64, '\0').data(), 64);
  ASSERT_EQ(::chmod(squatted->c_str(), 0666), 0);
  auto refused = NamedMutex::create("Global\\Squatted", administrators);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, win32::kAccessDenied);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(squatted->c_str(), 0600), 0);
    ASSERT_EQ(::chown(squatted->c_str(), 65534, 65534), 0);
    auto other_owner = NamedMutex::create("Global\\Squatted", administrators);
    ASSERT_FALSE(other_owner.ok());
    EXPECT_EQ(other_owner.error().code, win32::kAccessDenied);
  }
}

}  // namespace
}  // namespace quorvan::platform
