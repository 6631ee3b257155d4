// The candidate package inspection on a package laid out with a test publisher's signatures:
// one entry per listed file in manifest order with its signature, signer decision and catalogue
// membership, the fixed fields that approve nothing, and the error report with exit code 4 for
// every refusal.

#include "quorvan_enrollment/installer/package_inspection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/security/crypto.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/security/tls_identity.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
using migration::ArtifactRole;
using Variant = MigrationError::Variant;

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Digests stand in the manifest as arrays of decimal numbers, not as hex: bytes 0x07 and 0xAB give
// [7,171].
std::string bytes_json(const migration::Digest32& digest) {
  std::string out = "[";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out += (i ? "," : "") + std::to_string(digest[i]);
  }
  return out + "]";
}

std::string upper_hex(const migration::Digest32& digest) {
  std::string out;
  // Two digits and the terminating zero that snprintf writes; the width of 2 keeps 0x0A as 0A, so
  // a digest always gives 64 characters.
  char two[3];
  for (auto byte : digest) {
    std::snprintf(two, sizeof two, "%02X", byte);
    out += two;
  }
  return out;
}

// A gen2 package: five signed programs, the driver's INF and image listed in a signed catalogue.
class CandidatePackage : public ::testing::Test {
 protected:
  struct File {
    ArtifactRole role;
    std::string name;
    std::string content;
  };

  void SetUp() override {
    fs::create_directories(package_);
    fs::permissions(package_, fs::perms::owner_all, fs::perm_options::replace);
    auto roots = platform::publisher_roots_path();
    ASSERT_TRUE(roots.ok());
    fs::create_directories(roots.value().parent_path());
    write_file(roots.value(), publisher_.root_pem());
    // The manifest pins this digest as the programs' signer, and the tests compare the catalogue
    // members' leaf with it.
    leaf_ =
        platform::sha256(platform::read_pem_certificates(publisher_.leaf_pem()).value().front());
    // Positions matter: the catalogue is built from entries 5 and 6 and stored in 7, and the tests
    // pick files by index, such as 3 for the updater.
    files_ = {
        {ArtifactRole::launcher, "Quorvan.exe", "launcher"},
        {ArtifactRole::gui, "QuorvanClient.exe", "client"},
        {ArtifactRole::service, "QuorvanGen2RouteService.exe", "route service"},
        {ArtifactRole::updater, "QuorvanUpdate.exe", "updater"},
        {ArtifactRole::recovery, "QuorvanRecovery.exe", "recovery"},
        {ArtifactRole::inf, "QuorvanWfpV1Gen2.inf", "[Version]"},
        {ArtifactRole::sys, "QuorvanWfpV1Gen2.sys", "driver image"},
        {ArtifactRole::cat, "QuorvanWfpV1Gen2.cat", ""},
    };
    // The catalogue lists the hashes of the INF and the driver image, so it can be signed only
    // once their contents are set; that is why its own content starts empty.
    files_[7].content =
        publisher_.sign_catalog(upper_hex(platform::sha256(files_[5].content)) + "\n" +
                                    upper_hex(platform::sha256(files_[6].content)) + "\n",
                                true);
    for (const auto& f : files_) {
      write_file(package_ / f.name, f.content);
      // Relies on the enum placing the five programs up to recovery and the other three roles
      // after it. Only the programs get a signature file beside them: the INF and the image are
      // vouched for by the catalogue, whose signature is part of its own content.
      if (static_cast<int>(f.role) <= static_cast<int>(ArtifactRole::recovery)) {
        write_file(platform::signature_path_of(package_ / f.name),
                   publisher_.sign_detached_timestamped(f.content));
      }
    }
  }

  // Gives the trust object for a role. The INF and the image name their catalogue, and the
  // programs pin the publisher's leaf in a list of one digest; the catalogue's own entry pins no
  // leaf.
  std::string trust_of(ArtifactRole role) const {
    const std::string catalogue = R"("catalogue":"QuorvanWfpV1Gen2.cat")";
    switch (role) {
      case ArtifactRole::inf:
        return R"({"kind":"inf_catalogue_member",)" + catalogue + "}";
      case ArtifactRole::sys:
        return R"({"kind":"kernel_policy",)" + catalogue + "}";
      case ArtifactRole::cat:
        return R"({"kind":"microsoft_catalogue"})";
      default:
        return R"({"kind":"authenticode","leaf_cert_sha256":[)" + bytes_json(leaf_) +
               R"(],"timestamp":true})";
    }
  }

  // The manifest of the files in `order` (indices into the package's files).
  std::string manifest(const std::vector<std::size_t>& order) const {
    migration::Digest32 ns{};
    ns.fill(7);
    std::string artifacts;
    for (std::size_t i : order) {
      // Size and hash come from the content in memory, not from disk, so a file rewritten after
      // SetUp no longer matches its entry. An index given twice yields two entries.
      const File& f = files_[i];
      if (!artifacts.empty()) artifacts += ",";
      artifacts += R"({"role":")" + std::string(migration::artifact_role_name(f.role)) +
                   R"(","name":")" + f.name + R"(","size":)" + std::to_string(f.content.size()) +
                   R"(,"sha256":)" + bytes_json(platform::sha256(f.content)) + R"(,"trust":)" +
                   trust_of(f.role) + "}";
    }
    return R"({"version":"2.0.0","family":"gen2","abi":5,"driver_version":"2.0.0.0",)"
           R"("route_service":"QuorvanGen2RouteService","kernel_service":"QuorvanWfpV1Gen2",)"
           R"("capabilities":4095,"source_commit":"0123456789abcdef0123456789abcdef01234567",)"
           R"("preferences_schema":1,"journal_schema":1,"target":{"architecture":"x64",)"
           R"("windows_builds":[19045],"secure_boot_required":true,"hvci_compatible":true},)"
           R"("ipc_protocol":"quorvan-gen2-abi5","recovery_service":"QuorvanProtectionRecovery",)"
           R"("namespace_digest":)" +
           bytes_json(ns) + R"(,"artifacts":[)" + artifacts + "]}";
  }

  base::Result<PackageInspection, MigrationError> inspect(const std::string& text) const {
    auto release = migration::parse_candidate_release(text);
    quorvan::testing::required(release);
    auto folder = platform::ProtectedDirectory::open(package_);
    quorvan::testing::required(folder);
    return inspect_candidate_package(folder.value(), release.value());
  }

  test::TemporaryMachine machine_;
  testing::TestPublisher publisher_{"Quorvan Test Publisher"};
  // Built from machine_, which must stay declared above it.
  fs::path package_ = machine_.root() / "package";
  platform::Sha256Digest leaf_{};
  std::vector<File> files_;
};

TEST_F(CandidatePackage, ReportsEveryListedFileInManifestOrder) {
  // Neither the table's order nor its exact reverse, so entries sorted by role would be noticed.
  // The catalogue comes before the files it lists.
  const std::vector<std::size_t> order = {7, 6, 5, 4, 0, 1, 2, 3};
  auto inspection = inspect(manifest(order));
  ASSERT_TRUE(inspection.ok()) << inspection.error().debug();
  ASSERT_EQ(inspection->entries.size(), 8u);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& entry = inspection->entries[i];
    const File& f = files_[order[i]];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(entry.name, f.name);
    EXPECT_EQ(entry.role, f.role);
    // Membership in the catalogue does not count as a signer match: these two files verify through
    // it and still report false.
    if (f.role == ArtifactRole::inf || f.role == ArtifactRole::sys) {
      EXPECT_FALSE(entry.authenticode.has_value());
      EXPECT_FALSE(entry.signer_matches);
      ASSERT_TRUE(entry.catalogue_member.has_value());
      EXPECT_EQ(entry.catalogue_member->verify_status, 0);
      EXPECT_EQ(entry.catalogue_member->leaf_sha256, leaf_);
    } else if (f.role == ArtifactRole::cat) {
      EXPECT_TRUE(entry.authenticode.has_value()) << "the catalogue's own signature";
      EXPECT_FALSE(entry.signer_matches);
      EXPECT_FALSE(entry.catalogue_member.has_value());
    } else {
      ASSERT_TRUE(entry.authenticode.has_value());
      EXPECT_EQ(entry.authenticode->verify_status, 0);
      EXPECT_TRUE(entry.signer_matches);
      EXPECT_FALSE(entry.catalogue_member.has_value());
    }
  }
}

TEST_F(CandidatePackage, AnUnsignedProgramIsAnEntryNotAFailure) {
  fs::remove(platform::signature_path_of(package_ / "QuorvanUpdate.exe"));
  auto inspection = inspect(manifest({0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_TRUE(inspection.ok()) << inspection.error().debug();
  // Entry 3 is the updater, as the manifest keeps the table's order. A missing signature still
  // fills authenticode, with a nonzero status and no signer, while the report below goes on saying
  // that the hash matches.
  const auto& updater = inspection->entries[3];
  ASSERT_TRUE(updater.authenticode.has_value());
  EXPECT_NE(updater.authenticode->verify_status, 0);
  EXPECT_FALSE(updater.authenticode->signer_present);
  EXPECT_FALSE(updater.signer_matches);
  const std::string report = write_package_inspection_report(*inspection);
  EXPECT_NE(report.find(R"({"name":"QuorvanUpdate.exe","role":"updater",)"
                        R"("exact_hash_matches_descriptor_data":true,"authenticode":{"status":)" +
                        std::to_string(updater.authenticode->verify_status) +
                        R"(,"state_close_status":0,"leaf_cert_sha256":null,)"
                        R"("timestamp_verified":false},"signer_matches_descriptor_data":false,)"
                        R"("catalogue_member":null})"),
            std::string::npos)
      << report;
}

TEST_F(CandidatePackage, TheModePrintsOneReportAndItsExitCode) {
  write_file(package_ / "candidate-release.json", manifest({0, 1, 2, 3, 4, 5, 6, 7}));
  std::string out;
  EXPECT_EQ(run_package_inspection(package_.string(), out), 0);
  // A search from the end limited to position 0 finds the text only at the very start, so this is
  // a prefix check.
  EXPECT_EQ(out.rfind(R"({"schema":"quorvan-gen2-candidate-package-inspection/1",)"
                      R"("descriptor_is_untrusted_data":true,"cache_only":true,"members":[)",
                      0),
            0u)
      << out;
  const std::string fixed =
      R"(],"production_release_approved":false,"kernel_load_qualified":false,)"
      R"("installed_pair_verified":false,"cleanup_authorized":false})"
      "\n";
  // Without this the subtraction below would wrap round on a short report.
  ASSERT_GE(out.size(), fixed.size());
  EXPECT_EQ(out.substr(out.size() - fixed.size()), fixed);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(CandidatePackage, EveryRefusalIsTheErrorReportWithExitCodeFour) {
  const auto good = manifest({0, 1, 2, 3, 4, 5, 6, 7});
  // The cases run in turn on one package and nothing is put back: after the second, the listed
  // files are gone for those that follow. A new case that needs them must come earlier or write
  // them again.
  const struct {
    std::string what;
    std::function<std::string()> arrange;  // the directory argument
    std::string error;
  } cases[] = {
      {"one byte changed",
       [&] {
         write_file(package_ / "candidate-release.json", good);
         // The new content is as long as the old, six bytes, so the size still agrees and the hash
         // alone tells them apart.
         write_file(package_ / "QuorvanClient.exe", "cliens");
         return package_.string();
       },
       "Evidence"},
      {"a second launcher, refused before any file is opened",
       [&] {
         // Index 0 takes the place of index 1, so the manifest still has eight entries but names
         // the launcher twice and the client not at all.
         write_file(package_ / "candidate-release.json", manifest({0, 0, 2, 3, 4, 5, 6, 7}));
         for (const auto& f : files_) fs::remove(package_ / f.name);
         return package_.string();
       },
       "Evidence"},
      {"a malformed manifest",
       [&] {
         write_file(package_ / "candidate-release.json", good + ",");
         return package_.string();
       },
       "Evidence"},
      {"a manifest over 128 KiB",
       [&] {
         // 131,072 spaces are 128 KiB by themselves, so the manifest's own text takes the file
         // over the limit. Trailing spaces leave the JSON valid.
         write_file(package_ / "candidate-release.json", good + std::string(131'072, ' '));
         return package_.string();
       },
       "Evidence"},
      {"a relative path", [] { return std::string("package"); }, "Untrusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string directory = c.arrange();
    std::string out;
    EXPECT_EQ(run_package_inspection(directory, out), 4);
    // The keys stand in alphabetical order here, unlike the success report, which opens with its
    // schema. The whole text is compared, so order and the final newline count.
    EXPECT_EQ(out, R"({"cleanup_authorized":false,"error":")" + c.error +
                       R"(","installed_pair_verified":false,"kernel_load_qualified":false,)"
                       R"("production_release_approved":false,)"
                       R"("schema":"quorvan-gen2-candidate-package-inspection-error/1"})"
                       "\n");
  }
}

TEST(PackageInspectionErrorReport, PrintsTheFailuresDebugText) {
  // The code is printed as an unsigned decimal: 0x80320005 is 2150760453. Quotes inside the debug
  // text are escaped to keep the report valid JSON.
  EXPECT_NE(write_package_inspection_error_report(
                MigrationError::native("FwpmEngineOpen0.public_absence", 0x80320005))
                .find(R"("error":"Native { operation: \"FwpmEngineOpen0.public_absence\", )"
                      R"(code: 2150760453 }")"),
            std::string::npos);
  // The raw string needs the delimiter j because the expected text itself contains a closing
  // bracket followed by a quote.
  EXPECT_NE(write_package_inspection_error_report(MigrationError::contract_absent("x"))
                .find(R"j("error":"ContractAbsent(\"x\")")j"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
