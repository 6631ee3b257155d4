// The installed release record, its boundary manifest, and the route service's trust inputs
// loaded under the trusted record digest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/hex.hpp"
#include "base/json/record.hpp"
#include "platform/clock.hpp"
#include "platform/security/crypto.hpp"
#include "quorvan_enrollment/installer/installed_release.hpp"
#include "testing/fixtures/approved_configuration_fixture.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_data_plane/configuration_store.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
using Variant = MigrationError::Variant;

// The release records the size and digest of these two texts, and InstalledRoot writes the same
// bytes to the Boundary folder, so they agree until a case changes one side.
const std::string kCa = "-----BEGIN CERTIFICATE-----\nstand-in\n-----END CERTIFICATE-----\n";
const std::string kPermit(32, '\x5a');
// Contains the letters a to f, so its upper-case form in the manifest cases is really a different
// text.
const std::string kBaseline = "0123456789abcdef0123456789abcdef";

// Builds the same value at every call, which lets tests compare a loaded release with a fresh one.
// Other helpers pick members by position: 0 to 4 are the programs and driver files of the
// manifest, 5 is the service CA and 6 the permit key.
migration::InstallRelease good_release() {
  const char* names[] = {"QuorvanGen2RouteService.exe",
                         "QuorvanRecovery.exe",
                         "QuorvanWfpV1Gen2.sys",
                         "QuorvanWfpV1Gen2.inf",
                         "QuorvanWfpV1Gen2.cat",
                         "gen2-service-ca.pem",
                         "gen2-permit.pub",
                         "approved-configuration.json",
                         "gen2-boundary.json",
                         "Quorvan.exe",
                         "QuorvanClient.exe",
                         "QuorvanUpdate.exe"};
  // Runs parallel to names and must keep its order. The two services, the catalog and the last
  // three programs carry a signer; the driver's .sys and .inf files do not.
  const bool signed_member[] = {true,  true,  false, false, true, false,
                                false, false, false, true,  true, true};
  migration::InstallRelease release;
  release.schema = 2;
  release.client_version = "1.2.3-beta.1+7";
  release.authority.baseline = kBaseline;
  release.authority.key_id = "release-1";
  release.authority.public_key.fill(3);
  release.authority.minimum_sequence = 1;
  release.authority.maximum_lifetime_seconds = 86'400;
  release.authority.service_ca_sha256 = platform::sha256(kCa);
  release.authority.permit_sha256 = platform::sha256(kPermit);
  for (std::size_t i = 0; i < 12; ++i) {
    Digest32 digest;
    // Each member gets its own digest and size, so an entry that points to the wrong member cannot
    // match. Member 1 has 101 bytes and a digest of repeated a2, member 11 has 111 bytes and
    // repeated ac.
    digest.fill(static_cast<std::uint8_t>(0xA1 + i));  // hex digits with letters
    migration::Member member{names[i], 100 + i, digest, std::nullopt};
    if (signed_member[i]) member.signer = Digest32{7};
    release.members.push_back(member);
  }
  // Replaces the loop's made-up size and digest for the two trust files with the real ones, and so
  // has to follow it.
  release.members[5].bytes = kCa.size();
  release.members[5].sha256 = platform::sha256(kCa);
  release.members[6].bytes = kPermit.size();
  release.members[6].sha256 = platform::sha256(kPermit);
  return release;
}

// The text is pasted in without JSON escaping, so callers pass each backslash already doubled.
// Four in the C++ source become two in the JSON and one in the decoded path, as in
// Gen2\Boundary\QuorvanRecovery.exe.
std::string entry(const std::string& role, const std::string& path, std::uint64_t bytes,
                  const std::string& sha) {
  return "{\"role\":\"" + role + "\",\"path\":\"" + path + "\",\"bytes\":" + std::to_string(bytes) +
         ",\"sha256\":\"" + sha + "\"}";
}

// The manifest's entries in their table order; tests change one and join them.
std::vector<std::string> manifest_entries(const migration::InstallRelease& r) {
  // Matches members 0 to 4 of the release by position.
  const char* roles[] = {"route_service", "recovery", "driver_sys", "driver_inf", "driver_cat"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < 5; ++i) {
    out.push_back(entry(roles[i], "Gen2\\\\Boundary\\\\" + r.members[i].name, r.members[i].bytes,
                        base::hex_encode(r.members[i].sha256)));
  }
  // The sixth entry names the driver a second time: the size and digest of member 2, 102 bytes,
  // under a marker in place of a folder path.
  out.push_back(entry("installed_driver", "@installed-driver", r.members[2].bytes,
                      base::hex_encode(r.members[2].sha256)));
  return out;
}

// The head is replaced as a whole, so a case can change the schema, the baseline or the abi and
// leave the files alone. The unknown key at the end is in every manifest built here, and the good
// one passes, so unknown keys are tolerated.
std::string manifest(const std::vector<std::string>& entries,
                     const std::string& head = "\"schema\":1,\"baseline_id\":\"" + kBaseline +
                                               "\",\"abi\":5") {
  std::string files;
  for (const auto& e : entries) files += (files.empty() ? "" : ",") + e;
  return "{" + head + ",\"files\":[" + files + "],\"extra\":{\"ignored\":true}}";
}

// Two separate checks. A record whose digest matches but whose key id is unsound is Evidence; a
// sound record held against the digest of another text is Untrusted.
TEST(InstallRecord, VerifiesOnlyItsOwnBytesWithASoundAuthority) {
  const std::string text = base::json::write_json(good_release());
  auto read = verify_install_record(text, platform::sha256(text));
  ASSERT_TRUE(read.ok()) << read.error().debug();
  EXPECT_EQ(*read, good_release());

  auto unsound = good_release();
  unsound.authority.key_id = "key id with spaces";
  const std::string refused = base::json::write_json(unsound);
  auto bad = verify_install_record(refused, platform::sha256(refused));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().variant(), Variant::Evidence);
  auto other = verify_install_record(text, platform::sha256(refused));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().variant(), Variant::Untrusted);
}

TEST(PayloadFile, IsReadWithinItsLimit) {
  quorvan::testing::TemporaryDirectory dir;
  // The stream is a temporary and closes at the end of its statement, so the bytes are in the file
  // before its path is returned.
  const auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  auto at_limit = read_payload_file_bounded(write("a", std::string(16, 'x')), 16);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(*at_limit, std::string(16, 'x'));
  // One byte over the limit, an empty file and a missing file all give the same error. With 16
  // bytes accepted above, the limit itself is included.
  for (auto path : {write("b", std::string(17, 'x')), write("c", ""), dir.path() / "missing"}) {
    SCOPED_TRACE(path.string());
    auto refused = read_payload_file_bounded(path, 16);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().variant(), Variant::Evidence);
  }
}

TEST(BoundaryManifest, NamesEachBoundaryMemberOnce) {
  const auto release = good_release();
  const auto good = manifest_entries(release);
  // The unchanged manifest has to pass first; otherwise the refusals below could come from
  // something other than the one thing each case changes.
  ASSERT_TRUE(verify_boundary_manifest(manifest(good), release).ok());
  struct Case {
    const char* what;
    std::string bytes;
    Variant expected;
  };
  // Works on a copy of the good entries, so cases do not affect each other.
  auto with = [&](std::size_t i, std::string replaced) {
    auto entries = good;
    entries[i] = std::move(replaced);
    return manifest(entries);
  };
  std::string upper_sha = base::hex_encode(release.members[1].sha256);
  // The cast matters because toupper is undefined for negative char values. Digits stay as they
  // are; the a in each byte of this digest changes.
  for (auto& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_baseline = kBaseline;
  for (auto& c : upper_baseline) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const auto sha = [&](std::size_t i) { return base::hex_encode(release.members[i].sha256); };
  // Evidence is expected where the manifest itself is wrong: its syntax, head, number of files or
  // set of roles. Binding is expected where the roles are right but an entry's path, size or
  // digest differs from the release. Two recovery entries still make six files, but the route
  // service is then missing, so that case is Evidence.
  const std::vector<Case> cases = {
      {"trailing text", manifest(good) + "x", Variant::Evidence},
      {"schema 2", manifest(good, "\"schema\":2,\"baseline_id\":\"" + kBaseline + "\",\"abi\":5"),
       Variant::Evidence},
      {"abi 4", manifest(good, "\"schema\":1,\"baseline_id\":\"" + kBaseline + "\",\"abi\":4"),
       Variant::Evidence},
      {"upper-case baseline",
       manifest(good, "\"schema\":1,\"baseline_id\":\"" + upper_baseline + "\",\"abi\":5"),
       Variant::Evidence},
      {"another baseline",
       manifest(good, "\"schema\":1,\"baseline_id\":\"" + std::string(31, '1') + "2\",\"abi\":5"),
       Variant::Evidence},
      {"five files", manifest({good.begin(), good.end() - 1}), Variant::Evidence},
      {"two recovery entries",
       with(0, entry("recovery", "Gen2\\\\Boundary\\\\QuorvanRecovery.exe",
                     release.members[1].bytes, sha(1))),
       Variant::Evidence},
      {"upper-case digits",
       with(1, entry("recovery", "Gen2\\\\Boundary\\\\QuorvanRecovery.exe",
                     release.members[1].bytes, upper_sha)),
       Variant::Binding},
      {"installed driver under its own path",
       with(5, entry("installed_driver", "Gen2\\\\Boundary\\\\QuorvanWfpV1Gen2.sys",
                     release.members[2].bytes, sha(2))),
       Variant::Binding},
      {"installed driver of another size",
       with(5,
            entry("installed_driver", "@installed-driver", release.members[2].bytes + 1, sha(2))),
       Variant::Binding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = verify_boundary_manifest(c.bytes, release);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().variant(), c.expected);
  }
}

// An installed Gen2 folder: the record, and the trust files in the Boundary folder.
struct InstalledRoot {
  // The machine comes first because the Gen2 folder is looked up without a path, and the record
  // comes before the checkpoint, whose initializer hashes it. Members are initialized in the order
  // they are declared, so moving one of these breaks the setup.
  quorvan::test::TemporaryMachine machine;
  fs::path gen2;
  std::string record = base::json::write_json(good_release());
  StoreCheckpoint checkpoint{{1}, 8, false, false, platform::sha256(record)};

  // Uses EXPECT because a fatal ASSERT cannot be used in a constructor.
  InstalledRoot() {
    EXPECT_EQ(::chmod(machine.root().c_str(), 0755), 0);
    gen2 = *installed_gen2_folder();
    fs::create_directories(gen2 / "Boundary");
    put(gen2 / kInstallRecordFile, record);
    put(gen2 / "Boundary" / "gen2-service-ca.pem", kCa);
    put(gen2 / "Boundary" / "gen2-permit.pub", kPermit);
  }
  // Cuts an existing file to nothing first, so a case can replace a file completely.
  static void put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  // The view reads the checkpoint when it is called, so an edit made before the load is seen. It
  // holds a pointer to this object, which must outlive it and stay in place.
  InstallStoreView store() const {
    return {[this]() -> Outcome<StoreCheckpoint> { return checkpoint; }};
  }
};

TEST(InstalledServiceTrust, LoadsUnderTheStoresRecordDigestOnly) {
  InstalledRoot root;
  const Digest32 digest = platform::sha256(root.record);
  // The override is shared by everything in the process: it is set before each load and cleared at
  // the end, so no later test inherits it.
  trusted_digest_override() = digest;
  auto loaded = load_installed_service_trust(root.store());
  ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
  EXPECT_EQ(loaded->service_ca_certificate, kCa);
  EXPECT_EQ(loaded->release, good_release());
  EXPECT_EQ(loaded->kept.size(), 3u);

  struct Case {
    const char* what;
    std::function<void(InstalledRoot&)> edit;
    Variant expected;
  };
  // Each edit breaks one link between the trusted digest, the store's checkpoint and the files. A
  // missing trusted digest or a record that does not match it is Untrusted; a checkpoint or trust
  // file that disagrees with the record is Binding; a blocked store is Persistence.
  const std::vector<Case> cases = {
      {"no trusted digest", [](InstalledRoot&) { trusted_digest_override().reset(); },
       Variant::Untrusted},
      {"store busy", [](InstalledRoot& r) { r.checkpoint.write_blocked = true; },
       Variant::Persistence},
      {"store records another release",
       [](InstalledRoot& r) { r.checkpoint.install_record[0] ^= 1; }, Variant::Binding},
      {"another service CA",
       [](InstalledRoot& r) { r.put(r.gen2 / "Boundary" / "gen2-service-ca.pem", kCa + "\n"); },
       Variant::Binding},
      {"another permit key",
       [](InstalledRoot& r) {
         // Keeps the length at 32 bytes, so the content alone gives the change away.
         r.put(r.gen2 / "Boundary" / "gen2-permit.pub", std::string(32, '\x44'));
       },
       Variant::Binding},
      {"record changed on disk",
       [](InstalledRoot& r) { r.put(r.gen2 / kInstallRecordFile, r.record + " "); },
       Variant::Untrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstalledRoot r;
    // Set again for every case because the first one clears it. The digest from the outer root
    // still fits, as each new root writes the same record text.
    trusted_digest_override() = digest;
    c.edit(r);
    auto refused = load_installed_service_trust(r.store());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().variant(), c.expected) << refused.error().debug();
  }
  trusted_digest_override().reset();
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment

namespace quorvan::quorvan_enrollment {
namespace {

// A payload valid at this moment, issued 100 seconds ago and ending a day from now. It follows the
// real clock, which leaves room on both sides for a slow test run.
testing::PayloadShape current_shape() {
  const std::uint64_t now = platform::unix_now_seconds().value();
  testing::PayloadShape shape;
  shape.issued_at = now - 100;
  shape.expires_at = now + 86'400;
  return shape;
}

// The four files are the store's first state: the store's own loader accepts them as written.
TEST(ApprovedConfiguration, TheAcceptedConfigurationIsTheFirstStateTheStoreLoads) {
  testing::TemporaryDirectory dir;
  testing::Signer signer;
  const auto envelope = signer.envelope(current_shape());
  auto files = verify_install_approved_configuration(envelope, signer.authority());
  ASSERT_TRUE(files.ok()) << files.error().debug();
  // Only the first data file is filled and both selectors are the same, so either selector leads
  // to slot 0, as the load below confirms.
  EXPECT_TRUE(files->data1.empty());
  EXPECT_EQ(files->selector0, files->selector1);
  // The order must follow kConfigurationStoreFiles, since contents and names are paired by index.
  const std::array<const std::string*, 4> contents = {&files->data0, &files->data1,
                                                      &files->selector0, &files->selector1};
  for (std::size_t i = 0; i < 4; ++i) {
    dir.put("store/" + std::string(v1_data_plane::kConfigurationStoreFiles[i]), *contents[i]);
  }
  auto store = v1_data_plane::ConfigurationStore::open(dir.path() / "store");
  ASSERT_TRUE(store.ok()) << store.error().debug();
  // The loader takes over the opened store, which is not used again here.
  auto loaded = v1_data_plane::load_configuration_store(std::move(*store), signer.authority());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded->envelope, envelope);
  EXPECT_EQ(loaded->selector.epoch, 1u);
  EXPECT_EQ(loaded->selector.slot, 0u);
}

TEST(ApprovedConfiguration, EveryRefusalIsEvidence) {
  testing::Signer signer;
  testing::Signer stranger;
  auto expired = current_shape();
  // Both times move together, so the lifetime keeps its length and only its place in time is
  // wrong: issued 200,100 seconds ago and ended 113,600 seconds ago.
  expired.issued_at -= 200'000;
  expired.expires_at -= 200'000;
  auto ahead = current_shape();
  // Moves the issue time to 900 seconds from now, with the end still later.
  ahead.issued_at += 1'000;
  ahead.expires_at += 1'000;
  auto other_baseline = current_shape();
  other_baseline.baseline = "another-baseline";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not an envelope", "{}"},
      {"empty", ""},
      {"signed by another key", stranger.envelope(current_shape())},
      {"expired", signer.envelope(expired)},
      {"issued too far ahead", signer.envelope(ahead)},
      {"another baseline", signer.envelope(other_baseline)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = verify_install_approved_configuration(c.bytes, signer.authority());
    ASSERT_FALSE(refused.ok());
    // Compares the whole error, not just its variant, so a caller cannot tell these cases apart.
    EXPECT_EQ(refused.error(), MigrationError::Evidence);
  }
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
