// The installer's signer: only a verified, timestamped signature by an allowed certificate, named
// by its upper-case SHA-1 thumbprint, lets an installer run.

#include "quorvan_update/installer_signer.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <fstream>
#include <vector>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/security/tls_identity.hpp"
#include "support/signed_manifests.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exactly as given, because the signatures are made over these bytes;
// an existing file of that name is replaced.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

using test::thumbprint_of;

// A temporary machine whose updates folder takes installer files, with two signers that differ
// only in whether the test lists their thumbprint as allowed.
struct SignedInstaller {
  SignedInstaller() {
    const fs::path roots = machine.root() / "ProgramData" / "Quorvan" / "publisher-roots.pem";
    fs::create_directories(roots.parent_path());
    // Both roots go into the one file, so a signature by the stranger also verifies and is refused
    // by its thumbprint alone. Without the stranger's root, the "other.exe" case would not get as
    // far as that comparison.
    write_file(roots, publisher.root_pem() + stranger.root_pem());
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  }
  // The signature lies in a file of its own beside the installer; with nullopt none is written,
  // which makes the installer an unsigned one.
  fs::path put(std::string_view name, const std::optional<std::string>& signature) const {
    const fs::path file = folder / name;
    write_file(file, kContent);
    if (signature) write_file(platform::signature_path_of(file), *signature);
    return file;
  }
  static constexpr std::string_view kContent = "installer bytes";

  ::quorvan::test::TemporaryMachine machine;
  testing::TestPublisher publisher{"Quorvan Installer Signer"};
  testing::TestPublisher stranger{"Someone Else"};
  // Initialised from machine, so it must stay declared after it.
  fs::path folder = machine.root() / "ProgramData" / "Quorvan" / "Updates";
};

TEST(InstallerSigner, OnlyATimestampedAllowedSignerPasses) {
  SignedInstaller s;
  const std::string ours = thumbprint_of(s.publisher);
  const std::string theirs = thumbprint_of(s.stranger);
  std::string lower = ours;
  // The cast to unsigned char is needed because tolower is undefined for a negative char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A thumbprint one digit away from the stranger's never lets it through.
  const std::string near_theirs = theirs.substr(0, 39) + (theirs.back() == '0' ? "1" : "0");
  // The near miss keeps 39 digits of the stranger's thumbprint and changes the last: a final A
  // becomes 0, a final 0 becomes 1. It stands first, so our own signer passes only if the search
  // goes on beyond the first entry.
  const std::vector<std::string> allowed = {near_theirs, ours};

  const fs::path good = s.put("good.exe", s.publisher.sign_detached_timestamped(s.kContent));
  auto inspected = inspect_installer_signer(good);
  ASSERT_TRUE(inspected.ok()) << inspected.error().message;
  EXPECT_EQ(inspected.value(), ours);
  EXPECT_TRUE(verify_installer_signer(good, allowed).ok());

  // Each case departs from the good installer in one respect. For "changed.exe" the signature
  // itself is genuine but covers "other bytes", while the file holds kContent.
  const struct {
    std::string name;
    std::optional<std::string> signature;
    std::vector<std::string> allowed;
    std::string expected;
  } cases[] = {
      {"unsigned.exe", std::nullopt, allowed, "Authenticode verification failed (0x800B0100)"},
      {"untimed.exe", s.publisher.sign_detached(s.kContent), allowed,
       "the signature has no timestamp"},
      {"other.exe", s.stranger.sign_detached_timestamped(s.kContent), allowed,
       "installer signed by an unexpected certificate (" + theirs + ")"},
      {"lower.exe", s.publisher.sign_detached_timestamped(s.kContent), {lower},
       "installer signed by an unexpected certificate (" + ours + ")"},
      {"empty.exe", s.publisher.sign_detached_timestamped(s.kContent), {},
       "installer signed by an unexpected certificate (" + ours + ")"},
      {"changed.exe", s.publisher.sign_detached_timestamped("other bytes"), allowed,
       "Authenticode verification failed (0x80096010)"},
  };
  // Each case has its own file name, so no signature file of an earlier case can be picked up by
  // "unsigned.exe".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_installer_signer(s.put(c.name, c.signature), c.allowed);
    EXPECT_EQ(verified.ok() ? "ok" : verified.error().message, c.expected);
  }
}

}  // namespace
}  // namespace quorvan::quorvan_update
