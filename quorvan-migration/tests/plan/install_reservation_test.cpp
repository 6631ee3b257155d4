/*
 * Exercises the reservation, a small record file in the store folder that ties a machine to one
 * install candidate before any store exists. A reservation is taken first, and the genesis journal
 * then copies its transaction and candidate. The later checks compare store, reservation, boot and
 * machine with each other, so a test that breaks one value puts it back before going on. The order
 * of calls matters: once a store is bootstrapped, a reservation for another candidate is refused,
 * and the checks for a fresh install end when the journal passes the driver step. The last test
 * cuts a rewrite off at its file steps and looks at what is left.
 */
#include "quorvan_migration/plan/install_reservation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "platform/files/file_disposition.hpp"
#include "platform/files/file_security.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/recovery/install_continuation.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/operations/process_checks.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "support/machine_identity_fixture.hpp"
#include "support/sample_records.hpp"
#include "support/scripted_continuation.hpp"
#include "testing/processes/crash_loop.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/processes/process_threads.hpp"
#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
using Variant = MigrationError::Variant;

// Fixture with a machine root of its own. The manager is held by pointer so that it starts only
// after the check for root, and so that a test can end it early to see what happens without one.
class InstallReservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no body meets a null daemon_.
    if (::geteuid() != 0) GTEST_SKIP() << "the installing program runs elevated";
    daemon_ = std::make_unique<test::ManagerProcess>(machine_.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(daemon_->ready());
  }
  fs::path product() const { return machine_.root() / "ProgramData" / "Quorvan"; }
  fs::path store_path() const { return product() / "Installer-Gen2"; }
  // Reads the record file whole, as bytes. A missing file gives an empty string rather than an
  // error, which the crash test relies on.
  std::string held() const {
    std::ifstream in(store_path() / std::string(kInstallReservationFile), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A file laid down as the store's own writers describe theirs.
  void put(const fs::path& path, std::string_view text) const {
    // The stream is a temporary, closed at the end of this statement, so the text is written out
    // before the next line describes the file.
    std::ofstream(path, std::ios::binary) << text;
    EXPECT_TRUE(quorvan::testing::describe_as_product(path)) << path;
  }
  fs::path lay_down_driver_store() const { return testing::lay_down_driver_store(machine_.root()); }
  // Takes a reservation that the test needs to succeed. Tests that expect a refusal call
  // reserve_public_install themselves.
  InstallReservation reserve(std::uint8_t candidate, std::uint8_t boot = 1) {
    auto taken = reserve_public_install(testing::digest(candidate), testing::id16(boot));
    quorvan::testing::required(taken);
    return std::move(taken.value());
  }

  // Must come before daemon_, so that the root is still there when the manager is destroyed.
  test::TemporaryMachine machine_;
  std::unique_ptr<test::ManagerProcess> daemon_;
};

TEST_F(InstallReservationTest, ARecordNamesTheInstallTheStoreTheFileAndItsOwner) {
  InstallReservation taken = reserve(7);
  const InstallReservationRecord& record = taken.record;
  EXPECT_EQ(record.schema, 1u);
  EXPECT_EQ(record.candidate, testing::digest(7));
  // The transaction is not passed in, so the test can only ask that it is not zero.
  EXPECT_FALSE(is_zero(record.transaction));
  EXPECT_EQ(record.boot, testing::id16(1));
  // Both ids are compared with those of the open handles, which ties the record to these very
  // objects and not just to their paths.
  EXPECT_EQ(record.directory, directory_id_of(taken.directory.identity()));
  EXPECT_EQ(record.file, directory_id_of(taken.file.identity()));
  auto own = open_checked_process(platform::current_process_id());
  ASSERT_TRUE(own.ok());
  auto session = process_session_id(own.value());
  ASSERT_TRUE(session.ok());
  // The owner is compared only in session 0, where it is the user of this process. In another
  // session the test makes no claim about it.
  if (session.value() == 0) {
    auto user = process_user_sid(own.value());
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(record.owner, user.value());
  }
  EXPECT_EQ(taken.bytes, held());
  // Encoding the record again gives exactly the bytes on disk, so record, kept bytes and file can
  // be compared with one another.
  auto encoded = encode_install_reservation(record);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(encoded.value(), held());
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // fixes schema and candidate as the first two fields.
  EXPECT_EQ(held().rfind(R"({"schema":1,"candidate":[)", 0), 0u);
  EXPECT_NE(held().find(R"(,"directory":{"volume":)"), std::string::npos);
  EXPECT_TRUE(verify_install_reservation(taken).ok());
}

TEST_F(InstallReservationTest, TheSameCandidateReusesTheFileAndAnotherRewritesIt) {
  // This holder stays alive through the later calls. It does not stop them; it merely goes stale
  // once the file is replaced.
  const InstallReservation first = reserve(7);
  const std::string bytes = held();
  const InstallReservation again = reserve(7, 2);
  EXPECT_EQ(held(), bytes);  // its transaction and boot stay
  EXPECT_EQ(again.record, first.record);
  const InstallReservation other = reserve(8, 2);
  EXPECT_EQ(other.record.candidate, testing::digest(8));
  EXPECT_NE(other.record.transaction, first.record.transaction);
  // Written whole beside it and renamed over it: a file of its own, which the record names.
  EXPECT_NE(other.record.file, first.record.file);
  EXPECT_EQ(other.record.file, directory_id_of(other.file.identity()));
  EXPECT_EQ(other.bytes, held());
  // The earlier holder's bytes are gone: it no longer proves anything.
  auto stale = verify_install_reservation(first);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), MigrationError::Binding);
}

TEST_F(InstallReservationTest, ARecordEditedAfterItWasTakenIsBinding) {
  InstallReservation taken = reserve(7);
  std::string edited = held();
  // Another first transaction byte: still a valid record.
  const auto at = edited.find("\"transaction\":[") + 15;
  // The 15 added above is the length of the quoted name with its colon and bracket, so at points
  // to the first digit and end to the comma after the first byte.
  const auto end = edited.find(',', at);
  const std::string first = edited.substr(at, end - at);
  // A first byte of 200 becomes 7, and 7 becomes 8. The text differs in every case and the byte
  // stays in range and not zero.
  edited.replace(at, end - at, first == "7" ? "8" : "7");
  // The same file is written over in place, so its identity stays and only the bytes differ from
  // those the reservation keeps.
  put(store_path() / std::string(kInstallReservationFile), edited);
  ASSERT_TRUE(parse_install_reservation(edited).ok());
  auto refused = verify_install_reservation(taken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Binding);
}

TEST_F(InstallReservationTest, TheRecordsOwnFieldsAreChecked) {
  InstallReservation taken = reserve(7);
  // The longest owner a security identifier allows: 8 leading bytes and 15 parts of 4 bytes, 8 +
  // 15 * 4 = 68. Byte 0 is the revision and byte 1 the number of parts.
  std::vector<std::uint8_t> longest(68, 0);
  longest[0] = 1;
  longest[1] = 15;
  longest[7] = 5;
  taken.record.owner = longest;
  // This owner is not the one in the file, and verification still passes, so the owner edits below
  // are about its form.
  EXPECT_TRUE(verify_install_reservation(taken).ok());
  const auto saved = taken.record;
  // The first three spoil the owner: 9 bytes where 15 parts are announced, another revision, and
  // no parts but one byte too many (8 + 0 * 4 is 8, not 9). The others change the schema, clear a
  // required value, or make an id differ from the open handle.
  const std::function<void(InstallReservationRecord&)> edits[] = {
      [](auto& r) { r.owner.resize(9); },
      [](auto& r) { r.owner[0] = 2; },
      [](auto& r) { r.owner.resize(8), r.owner[1] = 0, r.owner.push_back(0); },
      [](auto& r) { r.schema = 2; },
      [](auto& r) { r.boot = {}; },
      [](auto& r) { r.candidate = {}; },
      [](auto& r) { r.transaction = {}; },
      [](auto& r) { r.directory.file[0] ^= 1; },
      [](auto& r) { r.file.volume += 1; },
  };
  for (const auto& edit : edits) {
    // Starting from the saved record keeps the edits from piling up, so each refusal has one
    // cause.
    taken.record = saved;
    edit(taken.record);
    auto refused = verify_install_reservation(taken);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), MigrationError::Binding);
  }
}

TEST_F(InstallReservationTest, AClaimedMachineIsNotReserved) {
  // The store folder has to exist already, because three of the claims are files inside it.
  ASSERT_TRUE(open_or_create_store_directory().ok());
  const struct {
    fs::path path;
    bool folder;
  } claims[] = {
      {product() / "Gen2", true},
      {store_path() / std::string(kResumeIntentFile), false},
      {store_path() / std::string(kAnchorFile), false},
      {store_path() / std::string(kReadyFile), false},
  };
  for (const auto& claim : claims) {
    if (claim.folder) {
      fs::create_directories(claim.path);
    } else {
      // A single letter is enough to be refused with Binding, so it is the file's presence that
      // claims the machine.
      put(claim.path, "x");
    }
    auto refused = reserve_public_install(testing::digest(7), testing::id16(1));
    ASSERT_FALSE(refused.ok()) << claim.path;
    EXPECT_EQ(refused.error(), MigrationError::Binding) << claim.path;
    EXPECT_FALSE(fs::exists(store_path() / std::string(kInstallReservationFile)));
    // Each claim is removed again, so the next one is tested alone.
    fs::remove_all(claim.path);
  }
  auto client = platform::ServiceManagerClient::open();
  ASSERT_TRUE(client.ok());
  platform::ServiceConfig config;
  config.binary_path = "/bin/true";
  // The resume service claims the machine by being registered; nothing here starts it. It is
  // deleted below, since the next reservation has to succeed.
  ASSERT_TRUE(client->create_service(kInstallResumeServiceName, config).ok());
  auto resume = reserve_public_install(testing::digest(7), testing::id16(1));
  ASSERT_FALSE(resume.ok());
  EXPECT_EQ(resume.error(), MigrationError::Binding);
  ASSERT_TRUE(client->delete_service(kInstallResumeServiceName).ok());

  // A reservation for another candidate is rewritten only while the machine is unclaimed.
  { const InstallReservation first = reserve(7); }
  const std::string bytes = held();
  fs::create_directories(product() / "Gen2");
  auto rewrite = reserve_public_install(testing::digest(8), testing::id16(1));
  ASSERT_FALSE(rewrite.ok());
  EXPECT_EQ(rewrite.error(), MigrationError::Binding);
  EXPECT_EQ(held(), bytes);

  // Valid JSON, but with the other fields absent. The Gen2 folder is still there, so getting
  // Evidence and not Binding shows that an existing record is read before the claims count.
  put(store_path() / std::string(kInstallReservationFile), "{\"schema\":1}");
  auto unreadable = reserve_public_install(testing::digest(7), testing::id16(1));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), MigrationError::plain(Variant::Evidence));

  daemon_.reset();
  // The unreadable record is removed so that it cannot be the cause. A manager that does not
  // answer is reported as a native error and is not taken to mean that no resume service exists.
  fs::remove_all(store_path() / std::string(kInstallReservationFile));
  auto no_manager = reserve_public_install(testing::digest(7), testing::id16(1));
  ASSERT_FALSE(no_manager.ok());
  EXPECT_EQ(no_manager.error(), MigrationError::native("OpenSCManagerW", 1722));
}

TEST_F(InstallReservationTest, TheProductFolderMustStillPassTheStoresPolicy) {
  auto store = open_or_create_store_directory();
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE(verify_store_unclaimed(*store).ok());
  // Opened by path alone, no parent is held to be judged.
  auto bare = platform::ProtectedDirectory::open(store_path());
  ASSERT_TRUE(bare.ok());
  auto unjudged = verify_store_unclaimed(*bare);
  ASSERT_FALSE(unjudged.ok());
  EXPECT_EQ(unjudged.error(), MigrationError::Untrusted);
  // Users given ownership of the product folder after the store was opened.
  auto descriptor = platform::object_security_from_sddl("O:BUG:BUD:P(A;OICI;FA;;;BU)", 1);
  ASSERT_TRUE(descriptor.ok());
  auto handle = platform::open_object_no_follow(product(), 0x20000 | 0x40000 | 0x80000, 7);
  ASSERT_TRUE(handle.ok());
  ASSERT_EQ(platform::set_file_security(*handle, *descriptor), 0u);
  // The same open store passed a moment ago. The product folder is judged anew at each call, not
  // remembered from the opening.
  auto refused = verify_store_unclaimed(*store);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Untrusted);
}

TEST_F(InstallReservationTest, TheStoresJournalMustBelongToTheReservation) {
  InstallReservation taken = reserve(7);
  Journal genesis = testing::genesis_record();
  // The journal has to carry the reservation's own transaction and candidate, as the check below
  // compares them.
  genesis.transaction = taken.record.transaction;
  genesis.candidate = taken.record.candidate;
  auto store = bootstrap_install_store(testing::id16(200), genesis);
  ASSERT_TRUE(store.ok()) << store.error().debug();
  EXPECT_TRUE(check_journal_reservation(store.value(), taken).ok());
  const auto transaction = taken.record.transaction;
  // One flipped bit is enough to part them. The saved value is put back below because the
  // reservation is used again.
  taken.record.transaction[0] ^= 1;
  auto refused = check_journal_reservation(store.value(), taken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Binding);
  taken.record.transaction = transaction;
  // Once the store exists the machine is claimed: no new reservation for another candidate.
  auto claimed = reserve_public_install(testing::digest(9), testing::id16(1));
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error(), MigrationError::Binding);
  // The gate before the driver step: in quiesce with no driver marker, the machine must still
  // be fresh and the driver store free of the product's package.
  testing::lay_down_machine_identity(machine_.root());
  // The driver store is not laid down yet. Its absence is an error and does not count as proof
  // that the product's package is missing from it.
  auto no_servicing = check_fresh_install_ready(store.value(), taken);
  ASSERT_FALSE(no_servicing.ok());
  EXPECT_EQ(no_servicing.error(), MigrationError::Evidence) << no_servicing.error().debug();
  lay_down_driver_store();
  auto ready = check_fresh_install_ready(store.value(), taken);
  ASSERT_TRUE(ready.ok()) << ready.error().debug();
  // A journal past the driver step's phases is refused before any marker is read.
  for (std::size_t step = 0; step < 2; ++step) {
    const Journal current = store->slots().ledger.tail;
    auto next = advance_install_journal(current, binding_of(current),
                                        testing::install_evidence(current.boot)[step]);
    ASSERT_TRUE(next.ok()) << next.error().debug();
    ASSERT_TRUE(check_journal_successor(*store, current, *next).ok());
  }
  ASSERT_NE(store->slots().ledger.tail.phase, JournalPhase::install_driver);
  auto later = check_fresh_install_ready(store.value(), taken);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), MigrationError::plain(Variant::PendingOperation));
  // The store's own reservation is taken again for its candidate (the file kept, with its
  // transaction), with the boot witness made on the way.
  auto for_store = reserve_install_for_store(store.value());
  ASSERT_TRUE(for_store.ok()) << for_store.error().debug();
  EXPECT_EQ(for_store->record.transaction, taken.record.transaction);
  EXPECT_TRUE(ensure_boot_witness(false).ok());
}

TEST_F(InstallReservationTest, TheBootOriginMarkerHoldsTheStoresAnchorText) {
  InstallReservation taken = reserve(7);
  Journal genesis = testing::genesis_record();
  genesis.transaction = taken.record.transaction;
  genesis.candidate = taken.record.candidate;
  auto store = bootstrap_install_store(testing::id16(200), genesis);
  ASSERT_TRUE(store.ok()) << store.error().debug();
  auto anchor = derive_store_anchor(store.value());
  ASSERT_TRUE(anchor.ok());
  const fs::path marker = store_path() / std::string(kBootOriginMarker);
  auto missing = verify_boot_origin_marker(store.value(), taken);
  ASSERT_FALSE(missing.ok());
  // A missing marker is Persistence, while one with the wrong text is Binding, as the next case
  // shows.
  EXPECT_EQ(missing.error(), MigrationError::Persistence);
  put(marker, anchor.value());
  EXPECT_TRUE(verify_boot_origin_marker(store.value(), taken).ok());
  // One trailing space is refused, so the marker is compared exactly, with nothing trimmed.
  put(marker, anchor.value() + " ");
  auto longer = verify_boot_origin_marker(store.value(), taken);
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error(), MigrationError::Binding);
  // The right text goes back first, so the last refusal can come only from the reservation.
  put(marker, anchor.value());
  // A reservation whose record no longer matches the held file is refused first.
  taken.record.transaction[0] ^= 1;
  auto other = verify_boot_origin_marker(store.value(), taken);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), MigrationError::Binding);
}

TEST_F(InstallReservationTest, AFreshInstallWitnessIsBoundToTheStoreAndItsBoot) {
  // Made first because the journal must name the boot that is really running; the sample boot in
  // the genesis record would not match it.
  auto boot = ensure_boot_witness(true);
  ASSERT_TRUE(boot.ok()) << boot.error().debug();
  InstallReservation taken = reserve(7);
  Journal genesis = testing::genesis_record();
  genesis.transaction = taken.record.transaction;
  genesis.candidate = taken.record.candidate;
  genesis.boot = boot_identity_bytes(boot.value().identity());
  testing::lay_down_machine_identity(machine_.root());
  lay_down_driver_store();
  {
    // A journal written in another boot.
    Journal earlier = genesis;
    // One changed bit names a boot other than the present one, which is answered with
    // RestartNotObserved.
    earlier.boot[0] ^= 1;
    auto store = bootstrap_install_store(testing::id16(200), earlier);
    ASSERT_TRUE(store.ok()) << store.error().debug();
    auto restarted = open_fresh_install_witness(store.value());
    ASSERT_FALSE(restarted.ok());
    EXPECT_EQ(restarted.error(), MigrationError::plain(Variant::RestartNotObserved));
    // The reservation file lies in the store folder and goes with it. A new one is taken, and its
    // new transaction must be copied into the genesis record before the next bootstrap.
    fs::remove_all(store_path());
    taken = reserve(7);
    genesis.transaction = taken.record.transaction;
  }
  auto store = bootstrap_install_store(testing::id16(200), genesis);
  ASSERT_TRUE(store.ok()) << store.error().debug();
  auto witness = open_fresh_install_witness(store.value());
  ASSERT_TRUE(witness.ok()) << witness.error().debug();
  EXPECT_EQ(witness->installation, testing::id16(200));
  EXPECT_EQ(witness->transaction, genesis.transaction);
  EXPECT_EQ(witness->candidate, genesis.candidate);
  EXPECT_TRUE(check_fresh_install_witness(witness.value(), store.value()).ok());

  // The inner witness is moved, not copied, so from here on only this object may be used for
  // checks.
  FreshInstallWitness other{std::move(witness->witness), witness->installation,
                            witness->transaction, witness->candidate};
  other.candidate[0] ^= 1;
  auto foreign = check_fresh_install_witness(other, store.value());
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), MigrationError::Binding);
  other.candidate = genesis.candidate;
  // The machine checks run with it: an earlier product's service ends it.
  auto client = platform::ServiceManagerClient::open();
  ASSERT_TRUE(client.ok());
  platform::ServiceConfig earlier;
  earlier.binary_path = "/bin/true";
  // A service registered under this name is enough to end the fresh install. It is deleted below
  // so that the quiesce evidence can be collected.
  ASSERT_TRUE(client->create_service("QuorvanHelper", earlier).ok());
  auto found = check_fresh_install_witness(other, store.value());
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), MigrationError::plain(Variant::UnsupportedOrigin));
  ASSERT_TRUE(client->delete_service("QuorvanHelper").ok());

  // The quiesce phase is proved by the same checks; the continuation keeps the witness.
  testing::ScriptedContinuation continuation(genesis.boot);
  // Collecting evidence leaves the journal where it is: the steps below still begin with the first
  // sample evidence, the one for quiesce.
  auto quiesced = collect_phase_evidence(continuation, store.value(), JournalPhase::quiesce);
  ASSERT_TRUE(quiesced.ok()) << quiesced.error().debug();
  ASSERT_TRUE(std::holds_alternative<evidence::Quiesced>(quiesced.value()));
  EXPECT_EQ(std::get<evidence::Quiesced>(quiesced.value()).facts,
            (std::array<bool, 5>{true, true, true, true, true}));
  ASSERT_TRUE(continuation.kept_witness.has_value());
  EXPECT_EQ(continuation.kept_witness->transaction, genesis.transaction);

  // Past the driver step the witness no longer applies.
  for (std::size_t step = 0; step < 2; ++step) {
    const Journal current = store->slots().ledger.tail;
    auto next = advance_install_journal(current, binding_of(current),
                                        testing::install_evidence(current.boot)[step]);
    ASSERT_TRUE(next.ok()) << next.error().debug();
    ASSERT_TRUE(check_journal_successor(*store, current, *next).ok());
  }
  // At this phase check_fresh_install_ready answers PendingOperation, whereas opening a witness
  // answers Binding.
  auto later = open_fresh_install_witness(store.value());
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), MigrationError::Binding);
}

TEST_F(InstallReservationTest, TheInstallEvidenceCheckReadsTheDriverStore) {
  const fs::path package = lay_down_driver_store();
  ASSERT_TRUE(open_or_create_store_directory().ok());
  ASSERT_TRUE(check_public_install_evidence().ok());
  // The check leaves this folder behind in the store, which is why the store folder is created
  // beforehand.
  EXPECT_TRUE(fs::is_directory(store_path() / "PublicInstallEvidence"));

  // An inf file naming the product as provider is added to a package that passed just before, so
  // this file alone causes the refusal.
  put(package / "net.inf", "[Version]\nClass=Net\nProvider=Quorvan\n");
  auto refused = check_public_install_evidence();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::plain(Variant::Evidence));
  // Evidence is a broad error, so the recorded detail is what shows that the package conflict was
  // found.
  EXPECT_EQ(current_failure_detail(), "fresh_product_package_conflict");
}

TEST_F(InstallReservationTest, AReservationCutOffAtAnyFileStepIsOldOrNew) {
  ASSERT_EQ(quorvan::testing::thread_count(), 1u);
  const fs::path file = store_path() / std::string(kInstallReservationFile);
  quorvan::testing::CrashCommit commit;
  // Each run starts without a record and then lays down one for candidate 7. The holder is dropped
  // at the end of the block, but the file stays, and that is the old state.
  commit.prepare = [&] {
    fs::remove(file);
    const InstallReservation old = reserve(7);
  };
  commit.commit = [&] { return reserve_public_install(testing::digest(8), testing::id16(1)).ok(); };
  commit.inspect = [&] {
    // A missing file reads as empty text, so a moment with no whole record on disk counts as
    // damage, not as the old state.
    auto record = parse_install_reservation(held());
    if (!record.ok()) return quorvan::testing::StoredState::damaged;
    // Decided before the trial reservation below, which itself leaves a record for candidate 8.
    const bool is_new = record.value().candidate == testing::digest(8);
    if (!is_new && record.value().candidate != testing::digest(7)) {
      return quorvan::testing::StoredState::damaged;
    }
    // Whatever was left, the install can still reserve.
    if (!reserve_public_install(testing::digest(8), testing::id16(1)).ok()) {
      return quorvan::testing::StoredState::damaged;
    }
    return is_new ? quorvan::testing::StoredState::new_state
                  : quorvan::testing::StoredState::old_state;
  };
  auto report = quorvan::testing::run_crash_loop(commit);
  // The message is built only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(report.faults.empty()) << report.faults.front();
  // A loop that never interrupted the rewrite would also report no faults, so a least number of
  // steps is required.
  EXPECT_GE(report.steps, 4u);
}

}  // namespace
}  // namespace quorvan::migration
