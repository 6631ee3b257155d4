/*
 * Signs a small file with a test publisher and checks that its signer's name is read back, that an
 * unsigned file and an unknown subject form give different errors, and that names are bounded in
 * UTF-16 units. The publisher's root certificate must be in the roots file before the first read,
 * since the signature is verified against it.
 */
#include "client_core/games/executable_publisher.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include "platform/files/file_signature.hpp"
#include "support/shared_machine_root.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::client_core {
namespace {

TEST(ExecutablePublisher, ASignedProgramNamesItsSignerAndAnUnsignedOneHasNoSignature) {
  // The program's one machine root: process-wide handles of other tests outlive any one test.
  test::shared_machine_root();
  const quorvan::testing::TestPublisher publisher("Example Games Ltd");
  auto roots = platform::publisher_roots_path();
  ASSERT_TRUE(roots);
  quorvan::testing::TemporaryDirectory files;
  files.put("signed.exe", "MZ signed");
  // The signature is detached and lies beside the program. It covers exactly the bytes put into
  // signed.exe, so the two texts must change together.
  files.put("signed.exe.p7s", publisher.sign_detached("MZ signed"));
  files.put("unsigned.exe", "MZ unsigned");
  std::filesystem::create_directories(roots->parent_path());
  {
    std::FILE* out = std::fopen(roots->c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string pem = publisher.root_pem();
    ASSERT_EQ(std::fwrite(pem.data(), 1, pem.size(), out), pem.size());
    // Closing flushes the buffered certificate to disk, which must happen before the first
    // signature is read.
    std::fclose(out);
  }
  auto named = read_authenticode_publisher(files.path() / "signed.exe");
  ASSERT_TRUE(named) << std::hex << named.error();
  EXPECT_EQ(*named, "Example Games Ltd");
  auto unsigned_file = read_authenticode_publisher(files.path() / "unsigned.exe");
  ASSERT_FALSE(unsigned_file);
  EXPECT_EQ(unsigned_file.error(), platform::kTrustNoSignature);

  // Given as a program, the file reads the same; a form the verifier does not know reads nothing.
  auto as_program = read_authenticode_publisher_as(files.path() / "signed.exe", kPeImageSubject);
  ASSERT_TRUE(as_program) << std::hex << as_program.error();
  EXPECT_EQ(*as_program, "Example Games Ltd");
  TrustSubjectType other = kPeImageSubject;
  // Changing one bit gives a subject form that differs from the known one, while the signed file
  // itself stays the same.
  other[15] ^= 1;
  auto unknown = read_authenticode_publisher_as(files.path() / "signed.exe", other);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kSubjectFormUnknown);
}

TEST(ExecutablePublisher, ANameMustHoldOneTo255Utf16Units) {
  const std::string astral = "\xF0\x9F\x8E\xAE";  // two UTF-16 units
  struct Case {
    std::string name;
    bool kept;
  };
  // The symbol takes 4 bytes in UTF-8 but counts as 2 units: 253 + 2 = 255 is kept although it is
  // 257 bytes long, and 254 + 2 = 256 is refused.
  const Case cases[] = {
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {std::string(253, 'n') + astral, true},
      {std::string(254, 'n') + astral, false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto bounded = bounded_publisher_name(c.name);
    EXPECT_EQ(bounded.ok(), c.kept) << c.name.size();
    if (!bounded) {
      // An empty name and one that is too long give the same error as a publisher that was not
      // found.
      EXPECT_EQ(bounded.error(), kPublisherNotFound);
    } else {
      EXPECT_EQ(*bounded, c.name);
    }
  }
}

}  // namespace
}  // namespace quorvan::client_core
