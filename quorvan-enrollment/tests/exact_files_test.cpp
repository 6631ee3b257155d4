/*
 * Checks file writes that may finish an interrupted earlier write but must not replace foreign
 * content. The first two tests put a file in place, ask for the wanted bytes, and read the result
 * back by its path. A held file that is a prefix of the wanted bytes is completed; otherwise the
 * call is refused and the file keeps its bytes. The last test covers the size limit on both
 * writing and reading.
 */
#include "quorvan_enrollment/client/exact_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

// Binary mode keeps the bytes as stored. A path that cannot be opened gives an empty string, the
// same as an empty file.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WriteExactFileAt, CompletesPrefixesAndRefusesOtherContent) {
  struct Case {
    const char* what;
    std::optional<std::string> held;  // none: no file
    std::string wanted;
    bool ok;
  };
  // What counts is whether the held bytes begin the wanted ones: "wanted" is the first 6 of 12 and
  // is completed, while "wanted bytez" has the right length but differs in its last byte. Any
  // content is too long when the wanted data is empty.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "wanted bytes", true},
      {"empty file", "", "wanted bytes", true},
      {"first half", "wanted", "wanted bytes", true},
      {"complete", "wanted bytes", "wanted bytes", true},
      {"one byte differs", "wanted bytez", "wanted bytes", false},
      {"longer", "wanted bytes!", "wanted bytes", false},
      {"empty data over content", "x", "", false},
      {"empty data, no file", std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quorvan::test::TemporaryMachine root;
    auto dir = platform::ProtectedDirectory::open_creating(root.root() / "folder");
    ASSERT_TRUE(dir);
    auto path = dir->path() / "marker";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the call looks at the file.
    if (c.held) std::ofstream(path, std::ios::binary) << *c.held;
    auto written = write_exact_file_at(*dir, "marker", c.wanted);
    if (c.ok) {
      ASSERT_TRUE(written) << written.error().debug();
      EXPECT_EQ(read_text(path), c.wanted);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), MigrationError::Binding);
      // Every refused case has a held file, so the dereference is valid; the same holds in the
      // next test.
      EXPECT_EQ(read_text(path), *c.held);
    }
  }
}

TEST(PlaceExactProtectedFile, VerifiesCompleteFilesAndCompletesPrefixes) {
  struct Case {
    const char* what;
    std::optional<std::string> held;
    bool ok;
  };
  const std::string wanted = "program image";
  // Equal size is not enough: "program imagE" has the same 13 bytes in length and is still
  // refused.
  const std::vector<Case> cases = {
      {"complete", wanted, true},      {"right size, other content", "program imagE", false},
      {"prefix", "program", true},     {"longer", wanted + "!", false},
      {"missing", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quorvan::test::TemporaryMachine root;
    auto dir = platform::ProtectedDirectory::open_creating(root.root() / "folder");
    ASSERT_TRUE(dir);
    auto path = dir->path() / "program.exe";
    if (c.held) std::ofstream(path, std::ios::binary) << *c.held;
    auto placed = place_exact_protected_file(*dir, "program.exe", wanted);
    if (c.ok) {
      ASSERT_TRUE(placed) << placed.error().debug();
      EXPECT_EQ(read_text(path), wanted);
    } else {
      ASSERT_FALSE(placed);
      EXPECT_EQ(placed.error(), MigrationError::Binding);
      EXPECT_EQ(read_text(path), *c.held);
    }
  }
}

TEST(WriteProtectedFileBounded, SizeAndReadOnlyBounds) {
  quorvan::test::TemporaryMachine root;
  auto dir = platform::ProtectedDirectory::open_creating(root.root() / "folder");
  ASSERT_TRUE(dir);
  auto file = dir->create_file("slot");
  ASSERT_TRUE(file);
  // 131,072 bytes is the largest write accepted; one byte more is refused.
  EXPECT_TRUE(write_protected_file_bounded(*file, false, std::string(131'072, 'a')));
  auto too_large = write_protected_file_bounded(*file, false, std::string(131'073, 'b'));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), MigrationError::Untrusted);
  // The read-only flag refuses even a single byte, so size plays no part here.
  auto read_only = write_protected_file_bounded(*file, true, "c");
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error(), MigrationError::Untrusted);
  auto back = read_rotation_file(*file, kRotationFileLimit);
  ASSERT_TRUE(back);
  // The full length is still there, so neither refused write cut the file short.
  EXPECT_EQ(back->size(), 131'072u);
  // Dropping one of 131,073 bytes brings the data back to the limit.
  ASSERT_TRUE(write_protected_file_bounded(*file, false, std::string(131'073, 'b').substr(1)));
  // Appending by path goes round the bounded writer and leaves the file one byte over. The reader
  // then applies the limit itself, with Evidence where the writer gives Untrusted.
  std::ofstream(dir->path() / "slot", std::ios::app) << "x";
  auto over = read_rotation_file(*file, kRotationFileLimit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), MigrationError::Evidence);
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
