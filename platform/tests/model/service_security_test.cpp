#include "platform/model/service_security.hpp"

#include <gtest/gtest.h>

#include "platform/model/service_api.hpp"

namespace quorvan::platform {
namespace {

TEST(ServiceSecurity, SddlReadsOwnerGroupAndEveryEntry) {
  auto read = object_security_from_sddl(
      "O:BAG:SYD:P(A;;GA;;;SY)(D;IO;CCLC;;;IU)(A;;0x5;;;S-1-5-32-545)", 1);
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->owner.has_value());
  EXPECT_EQ(*read->owner, builtin_administrators_sid());
  EXPECT_EQ(*read->group, local_system_sid());
  EXPECT_TRUE(read->dacl_present);
  EXPECT_TRUE(read->dacl_protected);
  ASSERT_EQ(read->dacl.size(), 3u);
  EXPECT_EQ(read->dacl[0].mask, kGenericAll);
  EXPECT_EQ(read->dacl[1].type, kAccessDeniedAceType);
  EXPECT_EQ(read->dacl[1].flags, kInheritOnlyAce);
  EXPECT_EQ(read->dacl[1].mask, 0x5u);
  EXPECT_EQ(read->dacl[1].sid, interactive_users_sid());
  EXPECT_EQ(read->dacl[2].sid, builtin_users_sid());
  EXPECT_EQ(read->dacl[2].size(), 8u + 16u);

  auto back = object_security_from_sddl(object_security_to_sddl(read.value()), 1);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), read.value());

  auto owner_only = object_security_from_sddl("O:IU", 1);
  ASSERT_TRUE(owner_only.ok());
  EXPECT_FALSE(owner_only->dacl_present);
  EXPECT_EQ(sid_to_string(*owner_only->owner), "S-1-5-4");
}

TEST(ServiceSecurity, SddlRefusesWhatItCannotRead) {
  const char* bad[] = {
      "X:SY",
      "O:",
      "O:SYO:BA",
      "D:(A;;GA;;;SY",
      "D:(U;;GA;;;SY)",
      "D:(A;;ZZ;;;SY)",
      "D:(A;;GA;;;QQ)",
      "D:(A;XX;GA;;;SY)",
      "D:(A;;GA;x;;SY)",
      "D:P(A;;;;;SY)",
      "D:x",
      "D:(A;;0xZ;;;SY)",
  };
  for (const char* text : bad) {
    auto read = object_security_from_sddl(text, 1);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error(), win32::kInvalidParameter) << text;
  }
  auto revision = object_security_from_sddl("D:", 2);
  ASSERT_FALSE(revision.ok());
  EXPECT_EQ(revision.error(), win32::kUnknownRevision);
}

TEST(ServiceSecurity, CommandLinesSplitOnlyWhenQuoted) {
  const std::string line = service_command_line("/a b/prog.exe", {"--x", "--y"});
  EXPECT_EQ(line, "\"/a b/prog.exe\" --x --y");
  auto split = split_service_command_line(line);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first, "/a b/prog.exe");
  EXPECT_EQ(split->second, (std::vector<std::string>{"--x", "--y"}));
  for (const char* bad : {"/prog --x", "\"prog\" --x", "\"/prog\"--x", "\"/prog"}) {
    EXPECT_FALSE(split_service_command_line(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorvan::platform
