// The candidate release manifest: its reader's form checks on one good manifest and its
// mutations, the product file table, the qualification of a release family by family, and the
// exact content check of an artifact file.

#include "quorvan_migration/records/candidate_release.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/security/crypto.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

std::string digest_json(std::uint8_t seed, int bytes = 32) {
  std::string out = "[";
  for (int i = 0; i < bytes; ++i) out += (i ? "," : "") + std::to_string((seed + i) % 256);
  return out + "]";
}

std::string authenticode(std::uint8_t seed) {
  return R"({"kind":"authenticode","leaf_cert_sha256":[)" + digest_json(seed) +
         R"(],"timestamp":true})";
}

std::string artifact(std::string_view role, std::string_view name, std::uint8_t seed,
                     const std::string& trust) {
  return R"({"role":")" + std::string(role) + R"(","name":")" + std::string(name) + R"(","size":)" +
         std::to_string(100 + seed) + R"(,"sha256":)" + digest_json(seed) + R"(,"trust":)" + trust +
         "}";
}

std::string artifacts_json() {
  const std::string catalogue = R"("catalogue":"QuorvanWfpV1Gen2.cat")";
  return "[" + artifact("launcher", "Quorvan.exe", 1, authenticode(50)) + "," +
         artifact("gui", "QuorvanClient.exe", 2, authenticode(50)) + "," +
         artifact("service", "QuorvanGen2RouteService.exe", 3, authenticode(50)) + "," +
         artifact("updater", "QuorvanUpdate.exe", 4, authenticode(50)) + "," +
         artifact("recovery", "QuorvanRecovery.exe", 5, authenticode(50)) + "," +
         artifact("inf", "QuorvanWfpV1Gen2.inf", 6,
                  R"({"kind":"inf_catalogue_member",)" + catalogue + "}") +
         "," +
         artifact("sys", "QuorvanWfpV1Gen2.sys", 7,
                  R"({"kind":"kernel_policy",)" + catalogue + "}") +
         "," + artifact("cat", "QuorvanWfpV1Gen2.cat", 8, R"({"kind":"microsoft_catalogue"})") +
         "]";
}

// A gen2 release without a runtime contract, every optional key given.
std::string good_manifest() {
  return R"({"version":"2.3.1-rc.1+build.7","family":"gen2","abi":5,"driver_version":"2.0.0.0",)"
         R"("route_service":"QuorvanGen2RouteService","kernel_service":"QuorvanWfpV1Gen2",)"
         R"("capabilities":4095,"runtime_contract":null,)"
         R"("source_commit":"0123456789abcdef0123456789abcdef01234567",)"
         R"("preferences_schema":1,"journal_schema":1,)"
         R"("target":{"architecture":"x64","windows_builds":[18362,19045],)"
         R"("secure_boot_required":true,"hvci_compatible":true},)"
         R"("ipc_protocol":"quorvan-gen2-abi5","recovery_service":"QuorvanProtectionRecovery",)"
         R"("namespace_digest":)" +
         digest_json(9) + R"(,"artifacts":)" + artifacts_json() + "}";
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

Release good_release() {
  auto release = parse_candidate_release(good_manifest());
  EXPECT_TRUE(release.ok());
  return release.ok() ? release.value() : Release{};
}

TEST(CandidateReleaseReader, ReadsEveryFieldOfAGoodManifest) {
  const Release r = good_release();
  EXPECT_EQ(r.version, "2.3.1-rc.1+build.7");
  EXPECT_EQ(r.family, ReleaseFamily::gen2);
  EXPECT_EQ(r.abi, std::optional<std::uint16_t>(5));
  EXPECT_FALSE(r.runtime_contract.has_value()) << "null is absent";
  EXPECT_EQ(r.target.windows_builds, (std::vector<std::uint32_t>{18362, 19045}));
  ASSERT_EQ(r.artifacts.size(), 8u);
  EXPECT_EQ(r.artifacts[6].role, ArtifactRole::sys);
  EXPECT_EQ(std::get<KernelPolicyTrust>(r.artifacts[6].trust.value).catalogue,
            "QuorvanWfpV1Gen2.cat");
  EXPECT_EQ(std::get<AuthenticodeTrust>(r.artifacts[0].trust.value).leaf_cert_sha256.size(), 1u);
  EXPECT_TRUE(qualify_release(r).ok());
}

TEST(CandidateReleaseReader, ChecksFormOnly) {
  const std::string good = good_manifest();
  const std::string minimal =
      R"({"version":"1","family":"v03","route_service":"x","capabilities":0,)"
      R"("source_commit":"","preferences_schema":0,"journal_schema":0,)"
      R"("target":{"architecture":"","windows_builds":[],"secure_boot_required":false,)"
      R"("hvci_compatible":false},"ipc_protocol":"","artifacts":[]})";
  const struct {
    std::string what;
    std::string text;
    bool accepted;
  } cases[] = {
      {"the ten required keys alone", minimal, true},
      {"trailing white space", good + " \r\n\t", true},
      {"a family as a unit object",
       replaced(good, R"("family":"gen2")", R"("family":{"gen2":null})"), true},
      {"the kind as the last key",
       replaced(good, R"({"kind":"kernel_policy","catalogue":"QuorvanWfpV1Gen2.cat"})",
                R"({"catalogue":"QuorvanWfpV1Gen2.cat","kind":"kernel_policy"})"),
       true},
      {"a Microsoft catalogue with a key of its own",
       replaced(good, R"({"kind":"microsoft_catalogue"})",
                R"({"kind":"microsoft_catalogue","catalogue":"x"})"),
       true},
      {"the largest capabilities", replaced(good, "4095", "18446744073709551615"), true},
      {"capabilities past 64 bits", replaced(good, "4095", "18446744073709551616"), false},
      {"an abi past 16 bits", replaced(good, R"("abi":5)", R"("abi":65536)"), false},
      {"a negative abi", replaced(good, R"("abi":5)", R"("abi":-1)"), false},
      {"a fractional schema",
       replaced(good, R"("preferences_schema":1)", R"("preferences_schema":1.0)"), false},
      {"a digest as hexadecimal text",
       replaced(good, R"("namespace_digest":)" + digest_json(9), R"("namespace_digest":"0909")"),
       false},
      {"a digest of 31 bytes", replaced(good, digest_json(9), digest_json(9, 31)), false},
      {"a digest of 33 bytes", replaced(good, digest_json(9), digest_json(9, 33)), false},
      {"a digest byte of 256",
       replaced(good, digest_json(9), replaced(digest_json(9), "9,", "256,")), false},
      {"a family in other letter case", replaced(good, R"("gen2")", R"("Gen2")"), false},
      {"a kernel policy without its catalogue",
       replaced(good, R"({"kind":"kernel_policy","catalogue":"QuorvanWfpV1Gen2.cat"})",
                R"({"kind":"kernel_policy"})"),
       false},
      {"a kernel policy with another key",
       replaced(good, R"({"kind":"kernel_policy","catalogue":"QuorvanWfpV1Gen2.cat"})",
                R"({"kind":"kernel_policy","catalogue":"QuorvanWfpV1Gen2.cat","x":1})"),
       false},
      {"an unknown kind", replaced(good, "microsoft_catalogue", "vendor_catalogue"), false},
      {"a repeated key",
       replaced(good, R"("version":"2.3.1-rc.1+build.7")", R"("version":"2","version":"2")"),
       false},
      {"an unknown key", replaced(good, R"("abi":5)", R"("abi":5,"channel":"beta")"), false},
      {"a required key as null", replaced(good, R"("capabilities":4095)", R"("capabilities":null)"),
       false},
      {"a second value", good + "{}", false},
      {"a trailing comma", good + ",", false},
      {"nothing", "", false},
      {"white space alone", "  \n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = parse_candidate_release(c.text);
    EXPECT_EQ(read.ok(), c.accepted);
    if (!read.ok()) {
      EXPECT_EQ(read.error(), MigrationError::Evidence);
    }
  }
}

TEST(ProductFileTable, NamesEachRolesFileInEachFamily) {
  EXPECT_EQ(product_file_name(ReleaseFamily::gen2, ArtifactRole::service),
            std::optional<std::string_view>("QuorvanGen2RouteService.exe"));
  EXPECT_EQ(product_file_name(ReleaseFamily::normal_v1, ArtifactRole::cat),
            std::optional<std::string_view>("quorvanwfpv1dev.cat"));
  EXPECT_FALSE(product_file_name(ReleaseFamily::gen2, ArtifactRole::maintenance).has_value());
  EXPECT_FALSE(product_file_name(ReleaseFamily::v03, ArtifactRole::recovery).has_value());
  EXPECT_EQ(artifact_role_name(ArtifactRole::inf), "inf");
}

TEST(ReleaseQualification, RefusesWhatItsFamilyDoesNotAllow) {
  const auto unsupported = MigrationError::plain(Variant::UnsupportedPair);
  const struct {
    std::string what;
    std::function<void(Release&)> change;
    std::optional<MigrationError> refusal;  // none: qualifies
  } cases[] = {
      {"the good release", [](Release&) {}, std::nullopt},
      {"option b with its driver and capabilities",
       [](Release& r) {
         r.runtime_contract = RuntimeContract{OptionBContract{1, 0xFFFF}};
         r.driver_version = "2.1.0.0";
         r.capabilities = 0xFE001;
         r.ipc_protocol = "quorvan-gen2-option-b-pbr1";
       },
       std::nullopt},
      {"capabilities 4095 with the option b driver",
       [](Release& r) { r.driver_version = "2.1.0.0"; }, unsupported},
      {"option b with capabilities 4095",
       [](Release& r) {
         r.runtime_contract = RuntimeContract{OptionBContract{1, 0xFFFF}};
         r.driver_version = "2.1.0.0";
         r.ipc_protocol = "quorvan-gen2-option-b-pbr1";
       },
       unsupported},
      {"a version that is not semantic", [](Release& r) { r.version = "2.3"; }, unsupported},
      {"major version 1", [](Release& r) { r.version = "1.9.0"; }, unsupported},
      {"an upper-case commit",
       [](Release& r) { r.source_commit = "0123456789ABCDEF0123456789ABCDEF01234567"; },
       unsupported},
      {"journal schema 2", [](Release& r) { r.journal_schema = 2; }, unsupported},
      {"the v03 family", [](Release& r) { r.family = ReleaseFamily::v03; }, unsupported},
      {"an all-zero namespace digest", [](Release& r) { r.namespace_digest = Digest32{}; },
       unsupported},
      {"another architecture", [](Release& r) { r.target.architecture = "arm64"; }, unsupported},
      {"a build before 18362", [](Release& r) { r.target.windows_builds = {18361}; }, unsupported},
      {"a repeated build",
       [](Release& r) {
         r.target.windows_builds = {19045, 19045};
       },
       unsupported},
      {"no secure boot", [](Release& r) { r.target.secure_boot_required = false; }, unsupported},
      {"a second launcher", [](Release& r) { r.artifacts[1] = r.artifacts[0]; },
       MigrationError::Evidence},
      {"a maintenance script",
       [](Release& r) {
         r.artifacts[4].role = ArtifactRole::maintenance;
         r.artifacts[4].name = "Manage-V1Release.ps1";
       },
       MigrationError::Evidence},
      {"no recovery tool", [](Release& r) { r.artifacts.erase(r.artifacts.begin() + 4); },
       MigrationError::Evidence},
      {"a program under another name", [](Release& r) { r.artifacts[0].name = "quorvan.exe"; },
       MigrationError::Evidence},
      {"five signer digests",
       [](Release& r) {
         auto& signer = std::get<AuthenticodeTrust>(r.artifacts[0].trust.value);
         for (std::uint8_t i = 1; i <= 4; ++i) {
           Digest32 leaf{};
           leaf.fill(i);
           signer.leaf_cert_sha256.push_back(leaf);
         }
       },
       MigrationError::Evidence},
      {"no timestamp required",
       [](Release& r) {
         std::get<AuthenticodeTrust>(r.artifacts[2].trust.value).timestamp = false;
       },
       MigrationError::Evidence},
      {"a driver image under the inf's trust",
       [](Release& r) { r.artifacts[7].trust = r.artifacts[6].trust; }, MigrationError::Evidence},
      {"an empty file", [](Release& r) { r.artifacts[3].size = 0; }, MigrationError::Evidence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Release release = good_release();
    c.change(release);
    auto qualified = qualify_release(release);
    if (!c.refusal) {
      EXPECT_TRUE(qualified.ok()) << qualified.error().debug();
    } else {
      ASSERT_FALSE(qualified.ok());
      EXPECT_EQ(qualified.error(), *c.refusal);
    }
  }
}

TEST(ArtifactContent, IsExactlyTheSizeAndDigestOfTheManifest) {
  test::TemporaryMachine machine;
  const auto folder = machine.root() / "package";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  const std::string bytes = "program bytes";
  Artifact a;
  a.size = bytes.size();
  a.sha256 = platform::sha256(bytes);
  const struct {
    std::string what;
    std::string content;
    bool matches;
  } cases[] = {
      {"the exact bytes", bytes, true},
      {"one byte more", bytes + "x", false},
      {"one byte changed", "Program bytes", false},
      {"one byte less", bytes.substr(1), false},
  };
  auto dir = platform::ProtectedDirectory::open(folder);
  ASSERT_TRUE(dir.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(folder / "file", std::ios::binary | std::ios::trunc) << c.content;
    auto file = dir->open_file("file", false);
    ASSERT_TRUE(file.ok());
    auto digest = hash_artifact_file(*file, a);
    EXPECT_EQ(digest.ok(), c.matches);
    if (!digest.ok()) {
      EXPECT_EQ(digest.error(), MigrationError::Evidence);
    }
  }
}

}  // namespace
}  // namespace quorvan::migration
