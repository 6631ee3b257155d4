// The precommit run against an installing program of the test's own that serves the precommit
// pipe with the same bytes the install library sends: the lease frame, numbered 4-byte sample
// requests, the end mark; and the exit code the run's failure gives.

#include "precommit_run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "base/runtime.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/security/crypto.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/model/service_control.hpp"
#include "platform/files/store_file_io.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/operations/precommit_lease.hpp"
#include "quorvan_migration/operations/precommit_outcome.hpp"
#include "service_failure.hpp"
#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
using platform::NamedPipeServer;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kParentCreated = 133'000'000'000'000'000ULL;

PrecommitToken token_of(std::uint8_t seed) {
  PrecommitToken token{};
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(seed + i);
  return token;
}

std::string hex(const PrecommitToken& token) {
  return migration::nonce_text(token);
}

// The installing program's side: the store files held open, the pipe served.
class Installer {
 public:
  explicit Installer(const PrecommitToken& token,
                     const std::function<void(migration::LeaseData&)>& change = {}) {
    auto directory = migration::open_or_create_store_directory();
    quorvan::testing::required(directory);
    directory_.emplace(std::move(directory.value()));
    lease_.installation = token_of(0x10);
    lease_.binding.transaction = token_of(0x20);
    lease_.binding.sequence = 7;
    lease_.binding.boot = token_of(0x30);
    lease_.binding.candidate.fill(0x44);
    lease_.anchor.fill(0x55);
    lease_.nonce = token;
    lease_.parent_pid = static_cast<std::uint32_t>(::getpid());
    lease_.parent_created = kParentCreated;
    if (change) change(lease_);
    auto text = migration::encode_lease_data(lease_);
    quorvan::testing::required(text);
    lease_bytes_.assign(text.value().begin(), text.value().end());
    anchor_ = hold("installation.anchor", "anchor");
    lease_file_ = hold(migration::precommit_lease_file_name(token), text.value());
    auto access = platform::object_security_from_sddl("D:(A;;GA;;;WD)", 1);
    quorvan::testing::required(access);
    platform::PipeInstanceOptions options;
    options.first_instance = true;
    options.access = access.value();
    auto server = NamedPipeServer::create(migration::precommit_pipe_name(token), options);
    quorvan::testing::required(server);
    server_.emplace(std::move(server.value()));
  }

  const Bytes& lease_bytes() const { return lease_bytes_; }
  // Lets go of a file the run needs held, or changes the lease it read, during the window.
  void release_anchor() { anchor_.reset(); }
  void release_lease() { lease_file_.reset(); }
  void rewrite_lease() {
    std::string changed(lease_bytes_.begin(), lease_bytes_.end());
    changed.back() = changed.back() == ' ' ? '\n' : ' ';  // same length, other bytes
    EXPECT_TRUE(lease_file_->overwrite(changed).ok());
  }
  NamedPipeServer& pipe() { return *server_; }

  // False when the service has closed the pipe.
  bool send(std::span<const std::uint8_t> body) {
    Bytes frame(4);
    auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(n >> (8 * i));
    frame.insert(frame.end(), body.begin(), body.end());
    return server_->write_all(frame, deadline()).ok();
  }
  bool send_number(std::uint32_t value) {
    Bytes body(4);
    for (int i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return send(body);
  }
  // One frame, or none when the service closed the pipe.
  std::optional<Bytes> receive() {
    std::array<std::uint8_t, 4> length{};
    if (!server_->read_exact(length, deadline()).ok()) return std::nullopt;
    std::uint32_t n = length[0] | (length[1] << 8) | (length[2] << 16) |
                      (static_cast<std::uint32_t>(length[3]) << 24);
    Bytes body(n);
    if (n != 0 && !server_->read_exact(body, deadline()).ok()) return std::nullopt;
    return body;
  }
  // Connects the service and proves the lease: the digest must be the lease's SHA-256.
  bool handshake() {
    if (!server_->connect(deadline()).ok()) return false;
    if (!send(lease_bytes_)) return false;
    auto digest = receive();
    auto expected = platform::sha256(std::span<const std::uint8_t>(lease_bytes_));
    return digest && *digest == Bytes(expected.begin(), expected.end());
  }

 private:
  static platform::Deadline deadline() { return std::chrono::steady_clock::now() + 10s; }

  platform::ProtectedFile hold(const std::string& name, std::string_view bytes) {
    auto file = directory_->create_file(name);
    quorvan::testing::required(file);
    EXPECT_TRUE(file.value().overwrite(bytes).ok());
    EXPECT_TRUE(platform::lock_file(file.value(), true).ok());
    return std::move(file.value());
  }

  migration::LeaseData lease_;
  Bytes lease_bytes_;
  std::optional<platform::ProtectedDirectory> directory_;
  std::optional<platform::ProtectedFile> anchor_;
  std::optional<platform::ProtectedFile> lease_file_;
  std::optional<NamedPipeServer> server_;
};

// The machine facts the run asks of its environment, and a worker that answers every sample
// request with a sample record (or fails as told).
class TestEnvironment final : public PrecommitEnvironment {
 public:
  std::optional<MigrationError> worker_failure;
  std::atomic<int> samples_answered{0};

  base::Result<void, MigrationError> require_elevated_live_process(std::uint32_t) override {
    return {};
  }
  base::Result<std::uint64_t, MigrationError> live_process_creation_time(std::uint32_t) override {
    return kParentCreated;
  }
  base::Result<void, MigrationError> verify_own_service_process() override { return {}; }
  base::Result<void, MigrationError> run_worker(const PrecommitWorkerInputs& inputs) override {
    if (worker_failure) return base::fail(*worker_failure);
    for (;;) {
      std::shared_ptr<SampleSlot> slot;
      auto next = inputs.samples->next(base::Clock::now() + 250ms, slot);
      if (next == SampleQueue::Next::closed) return {};
      if (next == SampleQueue::Next::idle) continue;
      Bytes sample(kPrecommitSampleBytes, static_cast<std::uint8_t>(samples_answered + 1));
      Bytes policy(kPrecommitPolicyBytes, inputs.installation[0]);
      auto record = write_precommit_sample_record(sample, policy);
      if (!record.ok()) return base::fail(record.error());
      if (!slot->answer(Bytes(record.value().begin(), record.value().end()))) return {};
      ++samples_answered;
    }
  }
};

struct Outcome {
  base::Result<void, ServiceError> result;
  std::vector<std::uint32_t> states;  // the status reports, in order
};

Outcome run_service(const PrecommitToken& token, TestEnvironment& environment,
                    base::StopFlag::Receiver stop) {
  auto runtime = base::Runtime::build(2);
  quorvan::testing::required(runtime);
  PrecommitDetailSlot detail;
  std::vector<std::uint32_t> states;
  PrecommitRunInputs inputs;
  inputs.arguments = {"QuorvanGen2RouteService", "--public-precommit", hex(token),
                      std::to_string(::getpid())};
  inputs.report = [&states](std::uint32_t state, std::uint32_t, std::uint32_t,
                            std::chrono::milliseconds) -> base::Result<void, ServiceError> {
    states.push_back(state);
    return {};
  };
  inputs.stop = std::move(stop);
  inputs.detail = &detail;
  inputs.environment = &environment;
  inputs.runtime = runtime.value().get();
  auto result = run_route_precommit(std::move(inputs));
  runtime.value()->shut_down(1s);
  return {std::move(result), std::move(states)};
}

TEST(PrecommitRun, ProvesTheLeaseAnswersThirtyTwoSamplesAndEndsWithTheFinalByte) {
  test::TemporaryMachine machine;
  auto token = token_of(0xA0);
  Installer installer(token);
  TestEnvironment environment;
  base::StopFlag::Sender stop(false);

  std::vector<Bytes> replies;
  std::optional<Bytes> final_frame;
  bool proved = false;
  std::thread installing([&] {
    proved = installer.handshake();
    if (!proved) return;
    for (std::uint32_t n = 1; n <= kMostSamples; ++n) {
      installer.send_number(n);
      auto reply = installer.receive();
      if (!reply) return;
      replies.push_back(*reply);
    }
    installer.send_number(0);
    final_frame = installer.receive();
  });
  auto outcome = run_service(token, environment, stop.subscribe());
  installing.join();

  ASSERT_TRUE(outcome.result.ok()) << std::hex << service_exit_code(outcome.result.error());
  EXPECT_TRUE(proved);
  ASSERT_EQ(replies.size(), kMostSamples);
  Bytes sample(kPrecommitSampleBytes, 32);
  Bytes policy(kPrecommitPolicyBytes, 0x10);
  auto last = write_precommit_sample_record(sample, policy);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(replies.back(), Bytes(last.value().begin(), last.value().end()));
  ASSERT_TRUE(final_frame.has_value());
  EXPECT_EQ(*final_frame, Bytes{0x00});
  EXPECT_EQ(environment.samples_answered.load(), 32);
  namespace svc = platform::service;
  EXPECT_EQ(outcome.states, (std::vector<std::uint32_t>{svc::kRunning, svc::kStopPending}));
}

struct RefusalCase {
  const char* name;
  std::function<void(Installer&)> script;  // after the handshake
  std::optional<MigrationError> worker_failure;
  std::uint32_t exit_code;
};

// Two sample requests and the final one, each sent once the one before was answered.
void two_samples_then_the_end(Installer& i) {
  i.send_number(1);
  if (!i.receive()) return;
  i.send_number(2);
  if (!i.receive()) return;
  i.send_number(0);
}

TEST(PrecommitRun, EachBrokenRuleEndsTheRunWithItsStageAndNoFurtherFrame) {
  const std::vector<RefusalCase> cases = {
      {"request length 5",
       [](Installer& i) {
         i.send(Bytes{1, 0, 0, 0, 0});
       },
       std::nullopt, 0x47AAE007},
      {"samples 1, 2, 2",
       [](Installer& i) {
         i.send_number(1);
         if (!i.receive()) return;
         i.send_number(2);
         if (!i.receive()) return;
         i.send_number(2);
       },
       std::nullopt, 0x47AAE006},
      {"a 33rd sample",
       [](Installer& i) {
         for (std::uint32_t n = 1; n <= 33; ++n) {
           i.send_number(n);
           if (n <= 32 && !i.receive()) return;
         }
       },
       std::nullopt, 0x47AAE006},
      {"worker stage 7 code 5 wins over the window", [](Installer& i) { i.send_number(1); },
       MigrationError::native("RoutePrecommit.RecoveryImage", 5), 0x47A70005},
      // Every cycle of the window proves again that the installing program holds the anchor and
      // the lease, and that the lease reads as it did: a change is seen by the next sample.
      {"the anchor let go in the window",
       [](Installer& i) {
         i.release_anchor();
         two_samples_then_the_end(i);
       },
       std::nullopt, 0x47AAE006},
      {"the lease let go in the window",
       [](Installer& i) {
         i.release_lease();
         two_samples_then_the_end(i);
       },
       std::nullopt, 0x47AAE006},
      {"the lease rewritten in the window",
       [](Installer& i) {
         i.rewrite_lease();
         two_samples_then_the_end(i);
       },
       std::nullopt, 0x47AAE006},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryMachine machine;
    auto token = token_of(0xB0);
    Installer installer(token);
    TestEnvironment environment;
    environment.worker_failure = c.worker_failure;
    base::StopFlag::Sender stop(false);
    std::optional<Bytes> after;
    std::thread installing([&] {
      if (!installer.handshake()) return;
      c.script(installer);
      after = installer.receive();
    });
    auto outcome = run_service(token, environment, stop.subscribe());
    installing.join();
    ASSERT_FALSE(outcome.result.ok());
    EXPECT_FALSE(after.has_value()) << "no frame follows a failure";
    auto exit_code = service_exit_code(outcome.result.error());
    EXPECT_EQ(exit_code, c.exit_code);
    // The installing program's own reading of the exit, as the service manager reports it.
    auto decoded =
        migration::decode_route_service_exit(platform::win32::kServiceSpecificError, exit_code);
    const MigrationError* failure = find_migration_error(outcome.result.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_FALSE(decoded.clean);
    EXPECT_EQ(decoded.stage, route_precommit_stage_number(failure->text()));
    EXPECT_EQ(decoded.code, failure->code() & 0xFFFF);
  }
}

TEST(PrecommitRun, ALeaseOrFirstFrameThatDoesNotBindEndsTheRunBeforeTheWindow) {
  using Change = std::function<void(migration::LeaseData&)>;
  struct Case {
    const char* name;
    Change change;
    std::function<Bytes(const Bytes&)> first_frame;  // what the installing side sends first
    std::uint32_t exit_code;
  };
  const auto lease_frame = [](const Bytes& lease) { return lease; };
  const std::vector<Case> cases = {
      {"schema 2", [](migration::LeaseData& l) { l.schema = 2; }, lease_frame, 0x47AAE006},
      {"nonce one bit off", [](migration::LeaseData& l) { l.nonce[15] ^= 1; }, lease_frame,
       0x47AAE006},
      {"another parent", [](migration::LeaseData& l) { l.parent_pid += 1; }, lease_frame,
       0x47AAE006},
      {"creation time one unit off", [](migration::LeaseData& l) { l.parent_created += 1; },
       lease_frame, 0x47AAE006},
      {"anchor all zero", [](migration::LeaseData& l) { l.anchor = {}; }, lease_frame, 0x47AAE006},
      {"frame one byte short",
       {},
       [](const Bytes& lease) { return Bytes(lease.begin(), lease.end() - 1); },
       0x47AAE006},
      {"first frame of 4097 bytes", {}, [](const Bytes&) { return Bytes(4097, '{'); }, 0x47AAE007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryMachine machine;
    auto token = token_of(0xE0);
    Installer installer(token, c.change);
    TestEnvironment environment;
    base::StopFlag::Sender stop(false);
    std::optional<Bytes> answer;
    std::thread installing([&] {
      if (!installer.pipe().connect(std::chrono::steady_clock::now() + 2s).ok()) return;
      installer.send(c.first_frame(installer.lease_bytes()));
      answer = installer.receive();
    });
    auto outcome = run_service(token, environment, stop.subscribe());
    installing.join();
    ASSERT_FALSE(outcome.result.ok());
    EXPECT_EQ(service_exit_code(outcome.result.error()), c.exit_code);
    EXPECT_FALSE(answer.has_value()) << "no digest for a lease that does not bind";
    EXPECT_TRUE(outcome.states.empty());
  }
}

TEST(PrecommitRun, AStopDuringTheWindowEndsItPendingAfterTheWorker) {
  test::TemporaryMachine machine;
  auto token = token_of(0xC0);
  Installer installer(token);
  TestEnvironment environment;
  base::StopFlag::Sender stop(false);
  std::optional<Bytes> after;
  std::thread installing([&] {
    if (!installer.handshake()) return;
    installer.send_number(1);
    if (!installer.receive()) return;
    stop.send(true);  // the service manager asks the service to stop mid-window
    after = installer.receive();
  });
  auto outcome = run_service(token, environment, stop.subscribe());
  installing.join();
  ASSERT_FALSE(outcome.result.ok());
  EXPECT_EQ(service_exit_code(outcome.result.error()), 0x47AAE004u);
  EXPECT_FALSE(after.has_value());
}

TEST(PrecommitRun, WithoutAnInstallingProgramTheRunEndsBeforeAnyStatusReport) {
  test::TemporaryMachine machine;
  auto token = token_of(0xD0);
  TestEnvironment environment;
  base::StopFlag::Sender stop(false);
  // No installing program at all: no store files, no pipe.
  auto outcome = run_service(token, environment, stop.subscribe());
  ASSERT_FALSE(outcome.result.ok());
  auto code = service_exit_code(outcome.result.error());
  EXPECT_EQ(code >> 16, 0x47AAu);
  EXPECT_TRUE(outcome.states.empty());
}

TEST(PrecommitArguments, OnlyTheExactFourArgumentsAreTrusted) {
  const std::string good = "000102030405060708090a0b0c0d0e0f";
  struct Case {
    std::vector<std::string> arguments;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{"QuorvanGen2RouteService", "--public-precommit", good, "42"}, true},
      {{"QuorvanGen2RouteService", "--public-precommit", good}, false},
      {{"QuorvanGen2RouteService", "--public-precommit", good, "42", "x"}, false},
      {{"QuorvanGen2RouteServicf", "--public-precommit", good, "42"}, false},
      {{"QuorvanGen2RouteService", "--Public-Precommit", good, "42"}, false},
      {{"QuorvanGen2RouteService", "--public-precommit", "000102030405060708090A0B0C0D0E0F", "42"},
       false},
      {{"QuorvanGen2RouteService", "--public-precommit", good.substr(1), "42"}, false},
      {{"QuorvanGen2RouteService", "--public-precommit", good + "0", "42"}, false},
      {{"QuorvanGen2RouteService", "--public-precommit", std::string(32, '0'), "42"}, false},
      {{"QuorvanGen2RouteService", "--public-precommit", good, "4294967296"}, false},
      {{"QuorvanGen2RouteService", "--public-precommit", good, "-1"}, false},
      {{"QuorvanGen2RouteService", "--public-precommit", good, ""}, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_precommit_arguments(c.arguments);
    EXPECT_EQ(parsed.ok(), c.ok) << c.arguments.size() << " " << c.arguments[1];
    if (parsed.ok()) {
      EXPECT_EQ(parsed.value().token, token_of(0));
      EXPECT_EQ(parsed.value().parent_pid, 42u);
    } else {
      EXPECT_EQ(parsed.error(), MigrationError::Untrusted);
    }
  }
}

TEST(PrecommitSampleRecord, SizesOtherThanTheDriversAreEvidence) {
  EXPECT_EQ(write_precommit_sample_record(Bytes(383), Bytes(288)).error(),
            MigrationError::Evidence);
  EXPECT_EQ(write_precommit_sample_record(Bytes(384), Bytes(289)).error(),
            MigrationError::Evidence);
  auto record = write_precommit_sample_record(Bytes(384, 1), Bytes(288, 2));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record.value().rfind("{\"schema\":1,\"sample\":[1,1,", 0), 0u);
  EXPECT_NE(record.value().find("],\"policy\":[2,2,"), std::string::npos);
}

}  // namespace
}  // namespace quorvan::v1_client_service
