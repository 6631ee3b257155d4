// The client floor on a machine root: which Updates files let an install or an upgrade go on,
// which block it and with which word.
#include "quorvan_enrollment/client/client_floor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/hex.hpp"
#include "quorvan_migration/records/release_data.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
using Kind = ClientFloor::Kind;

// Fills the digest with one byte, so two digests made from different bytes can't be equal: 0xD4 is
// the registered baseline, 0xD5 one that is not.
Digest32 filled(std::uint8_t b) {
  Digest32 d{};
  d.fill(b);
  return d;
}

const Digest32 kBaseline = filled(0xD4);

// A transaction record as the updater writes it, with the parts a case changes.
struct Transaction {
  std::string phase = "committed";
  std::string old_version = "1.0.0";
  std::string version = "2.0.0";
  std::string baseline = base::hex_encode(kBaseline);
  // Raw JSON put straight after the second entry of "old", so a value has to bring its own leading
  // comma.
  std::string extra_old_entry;
  std::string text() const {
    const std::string digest = base::hex_encode(filled(0xB1));
    // The record opens with a UTF-8 byte order mark, so the accepted cases also show that the mark
    // doesn't stop the reader. Fields go in unescaped; a value with a quote in it would change the
    // shape of the JSON.
    return "\xEF\xBB\xBF{\"schema\":1,\"backup_id\":\"" + std::string(32, 'a') + "\",\"phase\":\"" +
           phase + "\",\"baseline_sha256\":\"" + baseline + "\",\"old_version\":\"" + old_version +
           "\",\"version\":\"" + version + "\",\"old\":{\"Quorvan.exe\":\"" + digest +
           "\",\"QuorvanClient.exe\":\"" + digest + "\"" + extra_old_entry +
           "},\"next\":{\"Quorvan.exe\":\"" + digest + "\",\"QuorvanClient.exe\":\"" + digest +
           "\"}}";
  }
};

// A literal that does not parse fails the test here and yields a default version, so the empty
// optional is never dereferenced.
SemanticVersion version(std::string_view text) {
  auto parsed = parse_semantic_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemanticVersion{});
}

class ClientFloorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes kBaseline the one approved baseline. TearDown registers empty data again so that it
    // doesn't stay in place for later tests in the same process.
    migration::register_release_data({{}, {}, {kBaseline}});
    fs::create_directories(updates());
  }
  void TearDown() override { migration::register_release_data({}); }

  fs::path product() const { return machine_.root() / "ProgramData" / "Quorvan"; }
  fs::path updates() const { return product() / "Updates"; }
  // The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
  // the floor is assessed. Binary mode keeps "\r\n" and the byte order mark as given.
  void write(std::string_view name, std::string_view bytes) const {
    std::ofstream(updates() / name, std::ios::binary) << bytes;
  }

  test::TemporaryMachine machine_;
};

TEST_F(ClientFloorTest, AnInstallGoesOnlyOverAClientItMayReplace) {
  struct Case {
    std::string name;
    std::optional<std::string> transaction;
    std::optional<std::string> state;
    bool store_folder;
    std::string candidate;
    ClientFloor expected;
  };
  Transaction newer;
  newer.version = "2.1.0";
  Transaction prepared;
  prepared.phase = "prepared";
  // Far above the candidate 1.0.0, so the case passes only if the old version, also 1.0.0, is the
  // one compared.
  prepared.version = "9.0.0";
  Transaction unapproved;
  unapproved.baseline = base::hex_encode(filled(0xD5));
  Transaction three_files;
  // "old" now names three files while "next" still names two.
  three_files.extra_old_entry = ",\"QuorvanUpdate.exe\":\"" + base::hex_encode(filled(1)) + "\"";
  Transaction unknown_phase;
  unknown_phase.phase = "staged";
  const ClientFloor present{Kind::Blocked, kClientFloorPresent};
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, true, "2.0.0", {}},
      {"state without a store folder", std::nullopt, "{}", false, "2.0.0", present},
      {"state with a store folder",
       std::nullopt,
       "{}",
       true,
       "2.0.0",
       {Kind::ClientReplaceable, {}}},
      {"committed at the candidate",
       Transaction{}.text(),
       std::nullopt,
       true,
       "2.0.0",
       {Kind::ClientReplaceable, {}}},
      {"committed above the candidate",
       newer.text(),
       std::nullopt,
       true,
       "2.0.0",
       {Kind::Blocked, kClientFloorNewer}},
      {"prepared keeps the old version",
       prepared.text(),
       std::nullopt,
       true,
       "1.0.0",
       {Kind::ClientReplaceable, {}}},
      {"an unapproved baseline", unapproved.text(), std::nullopt, true, "2.0.0", present},
      {"three client files", three_files.text(), std::nullopt, true, "2.0.0", present},
      {"an unknown phase", unknown_phase.text(), std::nullopt, true, "2.0.0", present},
      {"a transaction above its limit", std::string(16385, ' '), std::nullopt, true, "2.0.0",
       present},
      {"a transaction at its limit but unreadable", std::string(16384, ' '), std::nullopt, true,
       "2.0.0", present},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty Updates folder, or a transaction or state file from the case
    // before would decide this one. Installer-Gen2 lies outside Updates and needs its own removal.
    fs::remove_all(updates());
    fs::create_directories(updates());
    fs::remove_all(product() / "Installer-Gen2");
    if (c.store_folder) fs::create_directories(product() / "Installer-Gen2");
    if (c.transaction) write("gen2-client-transaction.json", *c.transaction);
    if (c.state) write("state.json", *c.state);
    auto floor = assess_client_floor_for_install(version(c.candidate));
    // A blocked floor is still an ok result with a kind and a word; an error here means the
    // assessment itself failed, and ends the whole loop.
    ASSERT_TRUE(floor.ok()) << floor.error().debug();
    EXPECT_EQ(floor->kind, c.expected.kind);
    EXPECT_EQ(floor->word, c.expected.word);
  }
}

// The installed version must be one the transaction allows. For 1.0.0 to 2.0.0, committed accepts
// either version, while prepared accepts 1.0.0 and refuses 2.0.0. Only then does the candidate
// count: with 2.0.0 committed and installed, candidate 1.5.0 is blocked as newer.
TEST_F(ClientFloorTest, AnUpgradeNeedsTheInstalledVersionTheTransactionNames) {
  struct Case {
    std::string name;
    std::optional<std::string> installed;
    std::optional<std::string> transaction;
    std::string candidate;
    // Empty when the upgrade may go on.
    std::optional<std::string_view> word;
  };
  Transaction prepared;
  prepared.phase = "prepared";
  Transaction rolled_back;
  rolled_back.phase = "rolled_back";
  const std::vector<Case> cases = {
      {"no installed version", std::nullopt, std::nullopt, "2.0.0", kClientFloorPresent},
      {"an installed version that is not one", "two", std::nullopt, "2.0.0", kClientFloorPresent},
      {"installed below the candidate", "1.9.0\r\n", std::nullopt, "2.0.0", std::nullopt},
      {"installed above the candidate", "2.0.1", std::nullopt, "2.0.0", kClientFloorNewer},
      {"committed, installed at its version", "2.0.0", Transaction{}.text(), "2.0.0", std::nullopt},
      {"committed, installed at its old version", "1.0.0", Transaction{}.text(), "2.0.0",
       std::nullopt},
      {"committed above the candidate", "2.0.0", Transaction{}.text(), "1.5.0", kClientFloorNewer},
      {"committed, another version installed", "1.5.0", Transaction{}.text(), "2.0.0",
       kClientFloorPresent},
      {"prepared, installed at its old version", "1.0.0", prepared.text(), "2.0.0", std::nullopt},
      {"prepared, installed at its next version", "2.0.0", prepared.text(), "2.0.0",
       kClientFloorPresent},
      {"rolled back, installed at its old version", "1.0.0", rolled_back.text(), "1.0.0",
       std::nullopt},
      {"a transaction above its limit", "1.0.0", std::string(16385, ' '), "2.0.0",
       kClientFloorPresent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates());
    fs::create_directories(updates());
    if (c.installed) write("gen2-client-version", *c.installed);
    if (c.transaction) write("gen2-client-transaction.json", *c.transaction);
    auto word = assess_client_floor_for_upgrade(version(c.candidate));
    ASSERT_TRUE(word.ok()) << word.error().debug();
    EXPECT_EQ(*word, c.word);
  }
}

TEST_F(ClientFloorTest, ABlockedUpgradeLeavesItsWordInTheDetailCell) {
  write("gen2-client-version", "3.0.0");
  // Emptied first, so the word found afterwards can only come from this call.
  migration::set_current_failure_detail({});
  auto blocked = client_floor_blocks_upgrade(version("2.0.0"));
  ASSERT_TRUE(blocked.ok());
  EXPECT_TRUE(*blocked);
  EXPECT_EQ(migration::current_failure_detail(), kClientFloorNewer);
  // Emptied again, so the last check shows that an open floor writes no word, not that it clears
  // an earlier one.
  migration::set_current_failure_detail({});
  // The candidate equals the installed 3.0.0: an equal version doesn't block.
  auto open = client_floor_blocks_upgrade(version("3.0.0"));
  ASSERT_TRUE(open.ok());
  EXPECT_FALSE(*open);
  EXPECT_EQ(migration::current_failure_detail(), "");
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
