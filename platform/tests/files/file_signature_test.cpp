/*
 * Checks that a detached signature over a file's bytes yields the publisher's name only when it is
 * present, matches the bytes and leads to a configured root. Each test writes its files under a
 * temporary directory, signs with a publisher made for the test and hands the reader an open
 * handle to the content with a path. The first test passes the roots file itself, while the second
 * leaves the reader to find it under the machine root.
 */
#include "platform/files/file_signature.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "testing/fixtures/publisher_signing.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::platform {
namespace {

namespace fs = std::filesystem;

void write_all(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class FileSignature : public ::testing::Test {
 protected:
  quorvan::testing::TemporaryDirectory temporary_;
  // Initialised from temporary_, so it must stay declared after it: members are built in
  // declaration order.
  fs::path dir_ = temporary_.path();
};

TEST_F(FileSignature, VerifiesAgainstConfiguredRootsAndNamesTheSigner) {
  const testing::TestPublisher publisher("Example Games Ltd");
  // Bears the same name as the publisher, so the foreign root case can fail only on the root and
  // not on a differing name.
  const testing::TestPublisher stranger("Example Games Ltd");
  const std::string content = "MZ game image bytes";
  const fs::path file = dir_ / "game.exe";
  const fs::path roots = dir_ / "roots.pem";
  const fs::path other_roots = dir_ / "other.pem";
  write_all(file, content);
  write_all(roots, publisher.root_pem());
  write_all(other_roots, stranger.root_pem());

  struct Case {
    const char* name;
    std::string signature;  // empty: no signature file
    const fs::path* roots;
    std::string content;
    std::uint32_t code;  // 0: verified
  };
  const Case cases[] = {
      {"good", publisher.sign_detached(content), &roots, content, 0},
      {"missing signature", "", &roots, content, kTrustNoSignature},
      {"garbage signature", "not a signature", &roots, content, kTrustNoSignature},
      {"tampered content", publisher.sign_detached(content), &roots, content + "!",
       kTrustBadDigest},
      {"foreign root", publisher.sign_detached(content), &other_roots, content,
       kTrustUntrustedRoot},
  };
  for (const Case& c : cases) {
    write_all(file, c.content);
    // All cases share one path. Without this removal "missing signature" would find the signature
    // written for "good" and pass as verified.
    fs::remove(signature_path_of(file));
    if (!c.signature.empty()) write_all(signature_path_of(file), c.signature);
    const FileHandle opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened.valid());
    auto result = read_signed_publisher(opened, signature_path_of(file), *c.roots);
    if (c.code == 0) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
      EXPECT_EQ(*result, "Example Games Ltd") << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().code, c.code) << c.name;
      EXPECT_FALSE(result.error().message.empty()) << c.name;
    }
  }
}

TEST_F(FileSignature, ConfiguredRootsLieUnderTheMachineRoot) {
  const testing::TestPublisher publisher("Root Configured Co");
  ::setenv("QUORVAN_MACHINE_ROOT", dir_.c_str(), 1);
  const fs::path file = dir_ / "C" / "g.exe";
  write_all(file, "bytes");
  write_all(signature_path_of(file), publisher.sign_detached("bytes"));
  const FileHandle content(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(content.valid());
  // No roots configured yet: nothing is trusted.
  auto before = read_authenticode_publisher(content, file);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().code, kTrustUntrustedRoot);
  write_all(dir_ / "ProgramData" / "Quorvan" / "publisher-roots.pem", publisher.root_pem());
  // The same handle and path are read again, so the roots file is the only thing that changed. A
  // refusal remembered from the first read would fail here.
  auto after = read_authenticode_publisher(content, file);
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(*after, "Root Configured Co");
}

}  // namespace
}  // namespace quorvan::platform
