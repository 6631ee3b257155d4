// The installing program's side of the precommit lease: opening it against the store, the lease
// file and pipe it publishes, the re-check before every use, and the digest proof, against a
// pipe client of the test's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <sys/stat.h>

#include "platform/security/crypto.hpp"
#include "platform/model/service_api.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/files/store_file_io.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/operations/precommit_lease.hpp"
#include "quorvan_migration/operations/process_checks.hpp"
#include "support/sample_records.hpp"
#include "testing/processes/crash_loop.hpp"
#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {

// The lease's clock and sample count, moved by the tests.
class PrecommitLeaseAccess {
 public:
  // Hands out the lease's live state, so a change takes effect at the next check. The lease must
  // still own its state: one that has been moved from has none to refer to.
  static PrecommitLease::State& state(PrecommitLease& lease) { return *lease.state_; }
};

namespace {

using namespace std::chrono_literals;
using Variant = MigrationError::Variant;
using Bytes = std::vector<std::uint8_t>;

// Holds an install store that starts at its genesis record and is walked forward by advance().
// Tests open leases against the phase the store has reached, and step_ remembers which evidence
// comes next.
class PrecommitExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from this SetUp with store_ still empty, so a derived fixture must check
    // for the skip before it goes on.
    if (::geteuid() != 0) GTEST_SKIP() << "the installing program runs elevated";
    auto store = bootstrap_install_store(testing::id16(200), testing::genesis_record());
    ASSERT_TRUE(store.ok());
    store_.emplace(std::move(store.value()));
  }
  // Moves the install on by its next evidence.
  void advance() {
    // A copy is needed because the store's tail moves on below, while the old journal is still the
    // one the successor is checked against.
    const Journal current = store_->slots().ledger.tail;
    const auto steps = testing::install_evidence(current.boot);
    // Guards the index below: an install with no evidence left fails here and doesn't read past
    // the end.
    ASSERT_LT(step_, steps.size());
    auto next = advance_install_journal(current, binding_of(current), steps[step_++]);
    ASSERT_TRUE(next.ok()) << next.error().debug();
    // This call also stores the successor. The loops that wait for a phase in ledger.tail end only
    // because the tail moves here.
    ASSERT_TRUE(check_journal_successor(*store_, current, *next).ok());
  }
  // A lease in the first phase from here on that allows one.
  PrecommitLease verify_driver_lease() {
    // If the store is already in one of the three phases, nothing advances, so repeated calls in
    // one phase open further leases on the same journal. From any other phase the install moves on
    // first. HasFatalFailure ends the loop, since a failed ASSERT inside advance() returns only
    // from advance() and the phase would never change.
    auto leasing = [](JournalPhase phase) {
      return phase == JournalPhase::verify_driver || phase == JournalPhase::verify_pair ||
             phase == JournalPhase::reconcile_policy;
    };
    while (!leasing(store_->slots().ledger.tail.phase) && !HasFatalFailure()) advance();
    auto lease = open_precommit_lease(*store_);
    quorvan::testing::required(lease);
    return std::move(lease.value());
  }
  std::filesystem::path store_path() const {
    return machine_.root() / "ProgramData" / "Quorvan" / "Installer-Gen2";
  }

  test::TemporaryMachine machine_;
  std::optional<ProtectedInstallStore> store_;
  std::size_t step_ = 0;
};

// The ASSERT leaves only this helper, so a caller goes on with its next check. The label in what
// tells apart the several refusals made within one test.
void expect_refused(const base::Result<void, MigrationError>& result, const MigrationError& error,
                    const char* what) {
  ASSERT_FALSE(result.ok()) << what;
  EXPECT_EQ(result.error(), error) << what << ": " << result.error().debug();
}

// A file that can't be opened gives an empty text, so comparing it with a lease's bytes fails
// plainly. Reading goes in pieces of up to 512 bytes: 700 bytes arrive as 512 and then 188.
std::string file_text(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return {};
  std::string text;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// Walks the store from its genesis record to committed and tries to open a lease in every phase on
// the way, so both the allowed and the refused phases are covered.
TEST_F(PrecommitExchange, ALeaseOpensOnlyInTheThreeVerifyPhasesOfAFreshInstall) {
  for (;;) {
    const Journal current = store_->slots().ledger.tail;
    const bool allowed = current.phase == JournalPhase::verify_driver ||
                         current.phase == JournalPhase::verify_pair ||
                         current.phase == JournalPhase::reconcile_policy;
    // Kept outside the inner block, because the file is looked for again after the lease has been
    // destroyed.
    std::filesystem::path path;
    {
      auto lease = open_precommit_lease(*store_);
      if (!allowed) {
        ASSERT_FALSE(lease.ok()) << static_cast<int>(current.phase);
        EXPECT_EQ(lease.error(), MigrationError::Binding);
      } else {
        ASSERT_TRUE(lease.ok()) << static_cast<int>(current.phase) << lease.error().debug();
        const LeaseData& record = lease->record();
        EXPECT_EQ(record.schema, 1u);
        EXPECT_EQ(record.installation, testing::id16(200));
        EXPECT_EQ(record.binding, binding_of(current));
        // The lease is tied to the store's present checkpoint as well as to the journal's binding.
        EXPECT_EQ(record.anchor, load_store_checkpoint(*store_)->anchor);
        EXPECT_FALSE(is_zero(record.nonce));
        EXPECT_EQ(record.parent_pid, static_cast<std::uint32_t>(::getpid()));
        auto self = open_checked_process(record.parent_pid);
        ASSERT_TRUE(self.ok());
        // A process id can be used again after its process ends, so the lease also records the
        // creation time. The two together name this process and no later one.
        EXPECT_EQ(record.parent_created, *live_process_creation_time(*self));
        EXPECT_EQ(lease->encoded(), *encode_lease_data(record));
        // Opening a lease uses up none of its samples; the count starts at zero.
        EXPECT_EQ(lease->lease_number(), 0u);
        path = store_path() / precommit_lease_file_name(record.nonce);
        EXPECT_EQ(file_text(path), lease->encoded());
        EXPECT_TRUE(check_precommit_reservation(*lease, *store_).ok());
      }
    }
    // Dropping the lease removed its file.
    if (allowed) {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
    // The loop ends only after committed has been tried as well, so that phase is shown to refuse
    // a lease.
    if (current.phase == JournalPhase::committed) break;
    advance();
  }
}

TEST_F(PrecommitExchange, TheNamesAndArgumentsCarryOneNonceAndTheLeaseExistsOnce) {
  PrecommitLease lease = verify_driver_lease();
  // The nonce has 16 bytes, which gives 32 lowercase hex digits. The same digits appear in the
  // pipe name, the file name and the service arguments, and so tie the three together.
  const std::string digits = nonce_text(lease.record().nonce);
  ASSERT_EQ(digits.size(), 32u);
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(precommit_pipe_name(lease.record().nonce), "\\\\.\\pipe\\Quorvan.Gen2.Precommit." + digits);
  EXPECT_EQ(lease.file_name(), "public-precommit-" + digits + ".lease");
  // The prefix has 17 characters, the nonce 32 and the extension 6, which makes 55.
  EXPECT_EQ(lease.file_name().size(), 55u);
  const auto arguments = precommit_service_arguments(lease.record());
  EXPECT_EQ(arguments[0], "--public-precommit");
  EXPECT_EQ(arguments[1], digits);
  EXPECT_EQ(arguments[2], std::to_string(::getpid()));

  auto directory = open_protected_store_directory();
  ASSERT_TRUE(directory.ok());
  // Creating a file under the name in use must fail and not open the existing one, or two holders
  // could share a lease.
  auto second = create_precommit_lease_file(*directory, lease.file_name());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), MigrationError::Persistence);
  platform::PipeInstanceOptions options;
  // Asking to be the first instance fails while the lease's own server holds the pipe name.
  options.first_instance = true;
  auto pipe = platform::NamedPipeServer::create(precommit_pipe_name(lease.record().nonce), options);
  EXPECT_FALSE(pipe.ok());
  // The route service tells the lease is held: its shared lock is refused.
  auto reader = directory->open_file(lease.file_name(), false);
  ASSERT_TRUE(reader.ok());
  // A shared lock is refused only while another holder has an exclusive one, so this shows how the
  // lease keeps its file locked.
  EXPECT_FALSE(platform::lock_file(*reader, false).ok());
}

// Each fault is set up alone and undone before the next, so that every refusal has one cause. The
// replaced file comes last because it can't be undone.
TEST_F(PrecommitExchange, TheRecheckFollowsTheStoreButNotItsSequence) {
  PrecommitLease lease = verify_driver_lease();
  ASSERT_TRUE(check_precommit_reservation(lease, *store_).ok());
  advance();  // install_components: the sequence moves, the binding holds
  EXPECT_TRUE(check_precommit_reservation(lease, *store_).ok());
  auto& state = PrecommitLeaseAccess::state(lease);

  // The limit is inclusive: 33 is refused and 32 still passes. The count stays at 32 for the
  // checks that follow.
  state.lease_number = 33;
  expect_refused(check_precommit_reservation(lease, *store_), MigrationError::Binding, "33rd");
  state.lease_number = 32;
  EXPECT_TRUE(check_precommit_reservation(lease, *store_).ok());

  const auto deadline = state.deadline;
  // By the time the check reads the clock, this moment has been reached, so the lease counts as
  // expired without any waiting.
  state.deadline = std::chrono::steady_clock::now();
  expect_refused(check_precommit_reservation(lease, *store_), MigrationError::Binding, "expired");
  state.deadline = deadline;

  const auto path = store_path() / lease.file_name();
  {
    auto directory = open_protected_store_directory();
    ASSERT_TRUE(directory.ok());
    auto writer = directory->open_file(lease.file_name(), true);
    ASSERT_TRUE(writer.ok());
    std::string changed = lease.encoded();
    // The last byte is swapped for a different one and the length stays the same, so only a
    // comparison of the content can notice.
    changed.back() = changed.back() == '}' ? ']' : '}';
    ASSERT_TRUE(writer->overwrite(changed).ok());
    expect_refused(check_precommit_reservation(lease, *store_), MigrationError::Binding, "content");
    ASSERT_TRUE(writer->overwrite(lease.encoded()).ok());
    // With the old bytes back in the same file the lease is good again: a refusal is not
    // remembered, and each check reads the file anew.
    EXPECT_TRUE(check_precommit_reservation(lease, *store_).ok());
    // Another file with the same bytes under the lease's name.
    auto other = directory->create_file("replacement");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->overwrite(lease.encoded()).ok());
    // The rename puts another file under the lease's name with identical bytes. The refusal shows
    // that the file's identity is compared too, not just its name and content.
    std::filesystem::rename(store_path() / "replacement", path);
    expect_refused(check_precommit_reservation(lease, *store_), MigrationError::Binding, "file");
  }
  // The lease leaves a file it did not create in place.
  lease = verify_driver_lease();
  // The new lease is opened before the assignment drops the old one. The replacement names this
  // running process and its creation time, so it isn't stale to the new lease either.
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(PrecommitExchange, AStoreThatLeftTheInstallEndsTheLease) {
  PrecommitLease lease = verify_driver_lease();
  while (store_->slots().ledger.tail.phase != JournalPhase::committed) advance();
  // Reaching committed keeps the reservation valid, but it no longer allows a sample.
  EXPECT_TRUE(check_precommit_reservation(lease, *store_).ok());
  auto sample = exchange_precommit_sample(lease, *store_);
  ASSERT_FALSE(sample.ok());
  EXPECT_EQ(sample.error(), MigrationError::Binding);
  // The refused exchange didn't count as a sample.
  EXPECT_EQ(lease.lease_number(), 0u);
  const Journal current = store_->slots().ledger.tail;
  auto clean = enter_clean_gen2(current, binding_of(current), true);
  // Moving the store on from committed into clean-up is what makes the reservation itself fail.
  ASSERT_TRUE(clean.ok());
  ASSERT_TRUE(check_journal_successor(*store_, current, *clean).ok());
  expect_refused(check_precommit_reservation(lease, *store_), MigrationError::Binding, "clean-up");
}

// A lease cut off at any file step leaves the store as it was and never stands in the way of
// the next lease.
TEST_F(PrecommitExchange, ALeaseCutOffAtAnyFileStepLeavesTheStoreUsable) {
  // This lease stays open through the whole crash loop, so the runs that are cut off must also
  // leave a live lease untouched.
  PrecommitLease first = verify_driver_lease();
  const Journal before = store_->slots().ledger.tail;
  // The tail and the entries are copied before the loop and serve as the baseline that inspect
  // compares with.
  const auto entries = store_->slots().ledger.entries;
  auto lease_files = [&] {
    std::size_t count = 0;
    for (const auto& item : std::filesystem::directory_iterator(store_path())) {
      if (item.path().extension() == ".lease") ++count;
    }
    return count;
  };
  const std::size_t held = lease_files();
  ASSERT_EQ(held, 1u);
  quorvan::testing::CrashCommit open;
  // There is nothing to set up again between runs, because opening a lease must not change the
  // store.
  open.prepare = [] {};
  // A run opens a lease, checks it and drops it at the end of the scope, so the file steps of both
  // creating and removing it can be cut off.
  open.commit = [&] {
    auto lease = open_precommit_lease(*store_);
    return lease.ok() && check_precommit_reservation(*lease, *store_).ok();
  };
  // Checks two things after a cut: the ledger equals the baseline, and a further lease opens and
  // passes its check. A good store is reported as the new state each time, since a lease leaves
  // nothing in the ledger by which old and new could be told apart.
  open.inspect = [&] {
    if (store_->slots().ledger.tail != before || store_->slots().ledger.entries != entries) {
      return quorvan::testing::StoredState::damaged;
    }
    auto next = open_precommit_lease(*store_);
    if (!next.ok() || !check_precommit_reservation(*next, *store_).ok()) {
      return quorvan::testing::StoredState::damaged;
    }
    return quorvan::testing::StoredState::new_state;
  };
  auto report = quorvan::testing::run_crash_loop(open);
  // The message is built only when the expectation fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(report.faults.empty()) << report.faults.front();
  // At least two file steps must have been cut, or the loop would have proved very little.
  EXPECT_GE(report.steps, 2u);
  // A run stopped after its file was made leaves it (nothing deletes it on close here); the next
  // lease removes every one that holds lease bytes. Only files stopped before their first byte
  // are left, since they cannot be told from a lease being created.
  std::size_t empty = 0;
  for (const auto& item : std::filesystem::directory_iterator(store_path())) {
    if (item.path().extension() != ".lease" || item.path().filename() == first.file_name()) continue;
    EXPECT_EQ(std::filesystem::file_size(item.path()), 0u) << item.path();
    ++empty;
  }
  // The count must add up: the one lease held from the start plus the empty leftovers, with
  // nothing else under that extension.
  EXPECT_EQ(lease_files(), held + empty);
  EXPECT_TRUE(check_precommit_reservation(first, *store_).ok());
}

TEST_F(PrecommitExchange, OnlyProvablyStaleLeaseFilesAreRemoved) {
  PrecommitLease held = verify_driver_lease();
  const std::string lease_text = held.encoded();
  auto dir = platform::ProtectedDirectory::open(store_path());
  ASSERT_TRUE(dir.ok());
  // Repeats one byte through the nonce, so 1 gives a file name with 01 sixteen times.
  auto name_of = [](std::uint8_t n) {
    Id16 nonce{};
    nonce.fill(n);
    return precommit_lease_file_name(nonce);
  };
  // A complete lease as its holder wrote it, under the name of its nonce.
  auto lease_for = [&](std::uint8_t n, const Id16& installation, bool holder_runs = false) {
    // Starts from the held lease's own record, so every field not changed below is genuine and a
    // case differs from a real lease only where it says so.
    LeaseData record = held.record();
    record.nonce.fill(n);
    record.installation = installation;
    // This process under another start time: the holder named has ended.
    if (!holder_runs) record.parent_created += 1;
    auto encoded = encode_lease_data(record);
    quorvan::testing::required(encoded);
    return encoded.value();
  };
  Id16 other_installation = store_->installation();
  // Flipping one bit makes an id that is certain to differ from the store's own.
  other_installation[0] ^= 1;
  // A file is removed when its name is well formed and its bytes are either a whole lease of this
  // installation, with the name's nonce and a holder that has ended, or the cut-off start of a
  // lease. Five bytes are enough for the latter. Everything in doubt stays: an empty file, other
  // JSON, a nonce that doesn't match, another installation, uppercase digits or a name that is too
  // short.
  const struct {
    std::string name;
    std::string bytes;
    bool removed;
  } cases[] = {
      {name_of(1), lease_for(1, store_->installation()), true},
      {name_of(12), lease_for(12, store_->installation(), true), false},  // its holder runs
      {name_of(2), lease_for(2, store_->installation()).substr(0, 40), true},  // cut short
      {name_of(3), lease_for(3, store_->installation()).substr(0, 5), true},
      {name_of(4), "", false},  // maybe a holder between creating and locking it
      {name_of(5), "{\"note\":\"not a lease\"}", false},
      {name_of(6), lease_for(7, store_->installation()), false},  // another name's lease
      {name_of(8), lease_for(8, other_installation), false},
      {"public-precommit-" + std::string(32, 'A') + ".lease", lease_for(9, store_->installation()),
       false},
      {"public-precommit-0a.lease", lease_for(10, store_->installation()), false},
  };
  for (const auto& c : cases) {
    // The files are written with plain stdio and closed again, so none of them is locked. The
    // removal has to decide by name and content.
    std::FILE* out = std::fopen((store_path() / c.name).c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), out);
    std::fclose(out);
  }
  // A link under a lease file's name is not a file of the folder.
  const std::string link = name_of(11);
  ASSERT_EQ(::symlink((store_path() / name_of(1)).c_str(), (store_path() / link).c_str()), 0);

  auto removed = remove_stale_precommit_lease_files(dir.value(), store_->installation());
  ASSERT_TRUE(removed.ok()) << removed.error().debug();
  // The three are the whole lease under 1 and the cut ones under 2 and 3.
  EXPECT_EQ(removed.value(), 3u);
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(store_path() / c.name), !c.removed) << c.name;
  }
  // The link's target, the file under 1, has been removed. exists() would follow the link and say
  // no, so the link itself is asked for.
  EXPECT_TRUE(std::filesystem::is_symlink(store_path() / link));
  // The live lease is locked by its holder and stays whole.
  EXPECT_TRUE(std::filesystem::exists(store_path() / held.file_name()));
  EXPECT_TRUE(check_precommit_reservation(held, *store_).ok());
  EXPECT_EQ(held.encoded(), lease_text);
}

// Needs no store: the record is filled in by hand with only the nonce and the process id that the
// arguments use.
TEST(PrecommitArguments, TheWideFormCarriesTheSameTexts) {
  LeaseData lease;
  lease.nonce.fill(0xab);
  lease.parent_pid = 4321;
  const auto narrow = precommit_service_arguments(lease);
  const auto wide = wide_precommit_arguments(narrow);
  EXPECT_EQ(wide[0], u"--public-precommit");
  EXPECT_EQ(wide[1], u"abababababababababababababababab");
  EXPECT_EQ(wide[2], u"4321");
  // Index 4 is just behind the four digits. The terminator there lets the text be handed to calls
  // that expect a zero-terminated wide string.
  EXPECT_EQ(wide[2].c_str()[4], u'\0');
  // The file name can be turned back into its nonce, which is what lets a stale file's name be
  // compared with its content.
  EXPECT_EQ(precommit_lease_file_nonce(precommit_lease_file_name(lease.nonce)), lease.nonce);
}

// The route service's side of the proof: reads the lease frame and answers with `reply`.
struct Peer {
  // Filled by the peer's thread, so it may be read only after that thread has been joined.
  Bytes received;
  std::thread thread;
  // The announced length is passed separately from the reply, so the header can be chosen
  // independently of the bytes that follow.
  void start(const PrecommitLease& lease, Bytes reply, std::uint32_t announced) {
    // The pipe name and the reply are captured by value because the lease is destroyed before the
    // thread is joined. The Peer itself is captured by pointer and must outlive the thread.
    thread = std::thread([this, name = precommit_pipe_name(lease.record().nonce),
                          reply = std::move(reply), announced] {
      auto deadline = std::chrono::steady_clock::now() + 10s;
      auto pipe = platform::NamedPipeClient::open(name, platform::kGenericRead | platform::kGenericWrite,
                                                  deadline);
      // Failures end the thread quietly. The test notices them later, when the received bytes
      // differ from the lease.
      if (!pipe.ok()) return;
      std::array<std::uint8_t, 4> length{};
      if (!pipe->read_exact(length, deadline).ok()) return;
      // Only the low two length bytes are used, which covers frames of up to 65,535 bytes: 0x2C,
      // 0x01 gives 300.
      received.resize(length[0] | (length[1] << 8));
      if (!pipe->read_exact(received, deadline).ok()) return;
      Bytes frame(4);
      // Writes the length with its low byte first, so 32 becomes 20 00 00 00 in hex.
      for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(announced >> (8 * i));
      frame.insert(frame.end(), reply.begin(), reply.end());
      (void)pipe->write_all(frame, deadline);
      // This last read keeps the client end open until the lease side closes, so the reply isn't
      // lost to an early close.
      std::array<std::uint8_t, 1> end{};
      (void)pipe->read_exact(end, deadline);  // until the lease closes the pipe
    });
  }
};

TEST_F(PrecommitExchange, TheServiceMustAnswerWithTheLeasesSha256) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    std::optional<std::uint32_t> announce;
    std::optional<MigrationError> error;
  };
  // A digest of 31 bytes or with one flipped bit is received and then found wrong, which is
  // Binding. With 33 bytes the frame is longer than a digest, so it is refused as Evidence before
  // any comparison.
  const Case cases[] = {
      {"exact digest", [](Bytes&) {}, {}, {}},
      {"31 bytes", [](Bytes& d) { d.pop_back(); }, {}, MigrationError::Binding},
      {"one bit off", [](Bytes& d) { d[17] ^= 0x04; }, {}, MigrationError::Binding},
      {"33 bytes announced", [](Bytes& d) { d.push_back(0); }, {}, MigrationError::Evidence},
  };
  for (const auto& c : cases) {
    // Held in an optional so that it can be destroyed before the join. The store stays in the same
    // phase, so each case gets a new lease without advancing.
    std::optional<PrecommitLease> lease(verify_driver_lease());
    const auto digest = platform::sha256(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(lease->encoded().data()), lease->encoded().size()));
    Bytes reply(digest.begin(), digest.end());
    c.change(reply);
    Peer peer;
    peer.start(*lease, reply, c.announce.value_or(static_cast<std::uint32_t>(reply.size())));
    ASSERT_TRUE(lease->pipe().connect(std::chrono::steady_clock::now() + 10s).ok()) << c.what;
    auto proved = prove_precommit_lease(*lease);
    if (c.error) {
      expect_refused(proved, *c.error, c.what);
    } else {
      EXPECT_TRUE(proved.ok()) << c.what;
    }
    // Copied now, because the lease is gone by the time the peer's bytes are compared.
    const std::string sent = lease->encoded();
    // Destroying the lease closes the pipe and so ends the peer's last read. Joining first would
    // wait for that read's deadline.
    lease.reset();
    peer.thread.join();
    // The lease must arrive whole in the refused cases too, since the service has to read it
    // before it can answer.
    EXPECT_EQ(std::string(peer.received.begin(), peer.received.end()), sent) << c.what;
  }
}

// The real route service program, installed under ProgramData and registered with its
// restricted service SID, started for its precommit run by the lease.
class PrecommitWithRouteService : public PrecommitExchange {
 protected:
  void SetUp() override {
    PrecommitExchange::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns only from that function, so it has to be
    // checked here before store_ is relied on.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    auto image = installed_route_service_image();
    ASSERT_TRUE(image.ok());
    image_ = *image;
    std::filesystem::create_directories(image_.parent_path());
    // The program is copied to its installed path, since the accepted image is judged by where it
    // runs from.
    std::filesystem::copy_file(QUORVAN_ROUTE_SERVICE, image_);
    // The manager is started only now, after the skip check and once the root can be entered by
    // other accounts.
    manager_.emplace(machine_.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(manager_->ready());
    auto scm = platform::ServiceManagerClient::open();
    ASSERT_TRUE(scm.ok());
    platform::ServiceConfig config;
    config.binary_path = image_.string();
    config.arguments = {"--gen2-service"};
    // With the restricted type, the service's own SID is also placed among the restricting SIDs of
    // its token.
    config.sid_type = platform::service::kSidTypeRestricted;
    ASSERT_TRUE(scm->create_service(kRouteServiceName, config).ok());
  }
  std::filesystem::path image_;
  // Members of this class are destroyed before those of the base, so the manager stops before the
  // store and the machine go away.
  std::optional<test::ManagerProcess> manager_;
};

// Follows the order the exchange needs: open the lease, start the service, accept it on the pipe,
// then prove the lease.
TEST_F(PrecommitWithRouteService, TheStartedServiceIsAcceptedByItsTokenAndImageAndAnswersTheProof) {
  PrecommitLease lease = verify_driver_lease();
  auto service = start_precommit_service(lease);
  ASSERT_TRUE(service.ok()) << service.error().debug();
  auto accepted = accept_route_service(lease, *service, image_);
  ASSERT_TRUE(accepted.ok()) << accepted.error().debug();
  auto status = platform::ServiceApi::query_status(*service);
  ASSERT_TRUE(status.ok());
  // The accepted process must be the one the service manager reports for this service, not merely
  // some client of the pipe.
  EXPECT_EQ(*accepted, status->process_id);
  // Accepting the service also records it in the lease.
  ASSERT_TRUE(lease.route_service().has_value());
  auto proved = prove_precommit_lease(lease);
  EXPECT_TRUE(proved.ok()) << proved.error().debug();
  EXPECT_TRUE(check_precommit_reservation(lease, *store_).ok());

  // A service that does not start is the start call's failure.
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "StartServiceW", 1053).ok());
  auto refused = start_precommit_service(lease);
  ASSERT_FALSE(refused.ok());
  // The injected code 1053 must come back unchanged, together with the name of the call that
  // failed.
  EXPECT_EQ(refused.error(), MigrationError::native("StartServiceW.precommit", 1053));
}

TEST_F(PrecommitWithRouteService, TheServiceRunningFromAnotherImageIsRefused) {
  PrecommitLease lease = verify_driver_lease();
  auto service = start_precommit_service(lease);
  ASSERT_TRUE(service.ok()) << service.error().debug();
  // The path given here is the file the installed image was copied from. Its bytes are the same,
  // so Untrusted shows that the location counts and equal content is not enough.
  auto elsewhere = accept_route_service(lease, *service, QUORVAN_ROUTE_SERVICE);
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error(), MigrationError::Untrusted);
  // A refused service must not stay recorded in the lease, where later steps would take it for an
  // accepted one.
  EXPECT_FALSE(lease.route_service().has_value());
}

}  // namespace
}  // namespace quorvan::migration
