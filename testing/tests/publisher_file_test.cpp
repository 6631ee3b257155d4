/*
 * Writes a test publisher out as PEM and reads it back, then checks that the copy signs under the
 * original's root and that incomplete or mixed PEM is refused with a fixed message. The refusal
 * cases are cut from two valid publishers by first_blocks, so they depend on the order in which
 * to_pem writes its blocks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/files/file_handle.hpp"
#include "platform/files/file_signature.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

// The first `blocks` PEM blocks of `pem`.
std::string first_blocks(const std::string& pem, int blocks) {
  std::size_t end = 0;
  for (int i = 0; i < blocks; ++i) {
    end = pem.find("-----END ", end);
    // Stepping past the newline keeps each block whole. `pem` must hold at least `blocks` blocks:
    // a failed search gives npos, and npos + 1 wraps to 0.
    end = pem.find('\n', end) + 1;
  }
  return pem.substr(0, end);
}

TEST(PublisherFile, AKeptPublisherSignsAsTheOneThatWroteIt) {
  const TestPublisher written("Kept Publisher Co", std::chrono::days(3650));
  auto kept = TestPublisher::from_pem(written.to_pem());
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  EXPECT_EQ(kept->root_pem(), written.root_pem());
  EXPECT_EQ(kept->leaf_pem(), written.leaf_pem());

  // What the kept publisher signs verifies against the root of the one that wrote it.
  const TemporaryDirectory dir;
  dir.put("roots.pem", written.root_pem());
  dir.put("member.exe", "member bytes");
  const fs::path member = dir.path() / "member.exe";
  // The signature covers the same bytes as member.exe and takes the file name signature_path_of
  // derives, the path handed to the read below.
  dir.put(platform::signature_path_of(member).filename().string(),
          kept->sign_detached_timestamped("member bytes"));
  const platform::FileHandle opened(::open(member.c_str(), O_RDONLY | O_CLOEXEC));
  auto signer = platform::read_signed_publisher(opened, platform::signature_path_of(member),
                                                dir.path() / "roots.pem");
  ASSERT_TRUE(signer.ok()) << signer.error().message;
  EXPECT_EQ(*signer, "Kept Publisher Co");
}

TEST(PublisherFile, AFileThatIsNotOnePublisherIsRefused) {
  const TestPublisher one("One");
  const TestPublisher other("Other");
  const std::string pem = one.to_pem();
  const std::string other_pem = other.to_pem();
  const std::string incomplete =
      "the publisher file does not hold a root certificate, its key, a signing certificate and "
      "its key";
  const std::string mismatched = "the publisher file's keys or certificates do not belong together";
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  // With two blocks kept, the tail of `other` brings both its signing certificate and that
  // certificate's key, so the pair clashes only with the root; with three kept, just the last key
  // is foreign.
  const Case cases[] = {
      {"empty", "", incomplete},
      {"root only", first_blocks(pem, 2), incomplete},
      {"another's signing key",
       first_blocks(pem, 3) + other_pem.substr(first_blocks(other_pem, 3).size()), mismatched},
      {"another's signing certificate",
       first_blocks(pem, 2) + other_pem.substr(first_blocks(other_pem, 2).size()), mismatched},
  };
  for (const Case& c : cases) {
    auto read = TestPublisher::from_pem(c.file);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().message, c.error) << c.name;
  }
}

}  // namespace
}  // namespace quorvan::testing
