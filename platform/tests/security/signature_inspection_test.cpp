#include "platform/security/signature_inspection.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files/file_signature.hpp"
#include "platform/security/tls_identity.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

Sha256Digest leaf_digest(const testing::TestPublisher& publisher) {
  auto der = read_pem_certificates(publisher.leaf_pem());
  return sha256(der->front());
}

struct Signed {
  test::TemporaryMachine root;
  testing::TestPublisher publisher{"Quorvan Test Publisher"};
  fs::path dir = root.root() / "files";
  fs::path file = dir / "program.exe";
  fs::path roots = root.root() / "roots.pem";

  explicit Signed(bool timestamped, std::string_view content = "program bytes") {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    write_file(file, content);
    write_file(roots, publisher.root_pem());
    write_file(signature_path_of(file), timestamped ? publisher.sign_detached_timestamped(content)
                                                    : publisher.sign_detached(content));
  }
  AuthenticodeInspection inspect() const {
    auto folder = ProtectedDirectory::open(dir);
    quorvan::testing::required(folder);
    auto opened = folder->open_file("program.exe", false);
    quorvan::testing::required(opened);
    auto inspected = inspect_file_authenticode_with_roots(*opened, roots);
    quorvan::testing::required(inspected);
    return *inspected;
  }
};

TEST(SignatureInspection, TimestampedSignerIsAllowedOnlyByItsLeafDigest) {
  Signed s(true);
  auto inspection = s.inspect();
  EXPECT_EQ(inspection.verify_status, 0);
  EXPECT_TRUE(inspection.signer_present);
  EXPECT_TRUE(inspection.timestamped);
  Sha256Digest leaf = leaf_digest(s.publisher);
  EXPECT_EQ(inspection.leaf_sha256, leaf);
  const std::string leaf_der = read_pem_certificates(s.publisher.leaf_pem())->front();
  EXPECT_EQ(inspection.leaf_sha1,
            sha1({reinterpret_cast<const std::uint8_t*>(leaf_der.data()), leaf_der.size()}));
  std::vector<Sha256Digest> only{leaf}, other{Sha256Digest{1}}, none;
  EXPECT_TRUE(authenticode_signer_allowed(inspection, only));
  EXPECT_FALSE(authenticode_signer_allowed(inspection, other));
  EXPECT_FALSE(authenticode_signer_allowed(inspection, none));
  auto unclosed = inspection;
  unclosed.close_status = 5;
  EXPECT_FALSE(authenticode_signer_allowed(unclosed, only));
}

TEST(SignatureInspection, WithoutTimestampTheSignerIsNotAllowed) {
  Signed s(false);
  auto inspection = s.inspect();
  EXPECT_EQ(inspection.verify_status, 0);
  EXPECT_TRUE(inspection.signer_present);
  EXPECT_FALSE(inspection.timestamped);
  std::vector<Sha256Digest> only{leaf_digest(s.publisher)};
  EXPECT_FALSE(authenticode_signer_allowed(inspection, only));
}

TEST(SignatureInspection, FailuresShowInTheRecord) {
  struct Case {
    const char* what;
    std::function<void(Signed&)> edit;
    std::uint32_t status;
  };
  const std::vector<Case> cases = {
      {"unsigned", [](Signed& s) { fs::remove(signature_path_of(s.file)); }, kTrustNoSignature},
      {"content changed", [](Signed& s) { write_file(s.file, "program bytez"); }, kTrustBadDigest},
      {"other root",
       [](Signed& s) { write_file(s.roots, testing::TestPublisher("Other").root_pem()); },
       kTrustUntrustedRoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Signed s(true);
    c.edit(s);
    auto inspection = s.inspect();
    EXPECT_EQ(inspection.verify_status, static_cast<std::int32_t>(c.status));
    EXPECT_FALSE(inspection.signer_present);
    EXPECT_FALSE(inspection.timestamped);
    std::vector<Sha256Digest> only{leaf_digest(s.publisher)};
    EXPECT_FALSE(authenticode_signer_allowed(inspection, only));
  }
}

std::string member_tag(std::string_view content) {
  auto digest = sha256(content);
  std::string tag;
  for (std::uint8_t b : digest) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    tag += kHex[b >> 4];
    tag += kHex[b & 15];
  }
  return tag;
}

TEST(SignatureInspection, CatalogMembers) {
  struct Case {
    const char* what;
    std::string listed;
    bool timestamped;
    bool verified;
  };
  const std::string driver = "driver bytes";
  const std::vector<Case> cases = {
      {"listed", std::string(64, 'A') + "\n" + member_tag(driver) + "\n", true, true},
      {"listed without timestamp", member_tag(driver) + "\n", false, true},
      {"not listed", std::string(64, 'A') + "\n", true, false},
      {"lower-case tag",
       [&] {
         std::string tag = member_tag(driver);
         for (auto& c : tag) c = static_cast<char>(std::tolower(c));
         return tag;
       }(),
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Signed s(true);
    write_file(s.dir / "driver.sys", driver);
    write_file(s.dir / "driver.cat", s.publisher.sign_catalog(c.listed, c.timestamped));
    auto folder = ProtectedDirectory::open(s.dir);
    ASSERT_TRUE(folder);
    auto member = folder->open_file("driver.sys", false);
    auto catalog = folder->open_file("driver.cat", false);
    ASSERT_TRUE(member && catalog);
    auto inspection = inspect_catalog_member_authenticode(*member, *catalog, s.roots);
    ASSERT_TRUE(inspection);
    std::vector<Sha256Digest> only{leaf_digest(s.publisher)};
    if (c.verified) {
      EXPECT_EQ(inspection->verify_status, 0);
      EXPECT_TRUE(inspection->signer_present);
      EXPECT_EQ(inspection->timestamped, c.timestamped);
      EXPECT_EQ(authenticode_signer_allowed(*inspection, only), c.timestamped);
    } else {
      EXPECT_EQ(inspection->verify_status, static_cast<std::int32_t>(kTrustNoSignature));
      EXPECT_FALSE(authenticode_signer_allowed(*inspection, only));
    }
  }
}

}  // namespace
}  // namespace quorvan::platform
