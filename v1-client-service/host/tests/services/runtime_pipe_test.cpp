// The runtime pipe on an installed machine root: completion and busy requests answered for the
// installation the store records, every other request ended without a reply, and one client
// served at a time.

#include "v1_client_service/runtime_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "api_types/pipe/service_written_records.hpp"
#include "base/json/record.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "testing/wire/native_precommit_record.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/scope_registry_double.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
namespace runtime_pipe = api_types::runtime_pipe;
using Bytes = std::vector<std::uint8_t>;

// Returns zero once the install layout program has filled the machine root; the fixture reads the
// store only after that.
int lay_out() {
  return test::run_program(QUORVAN_INSTALL_LAYOUT);
}

// Puts a four-byte little-endian length before the body: 300 bytes give 2C 01 00 00. A given
// length replaces the true one in the prefix only, so a test can announce 1025 bytes, 01 04 00 00,
// over a shorter body.
Bytes framed(std::string_view body, std::optional<std::uint32_t> length = std::nullopt) {
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(body.size()));
  Bytes frame{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
              static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// One client's exchange: the request sent, the reply frame read (none when the pipe closed).
std::optional<std::string> exchange(const Bytes& request) {
  auto client = platform::NamedPipeClient::open(kRuntimePipeName, 0xC0000000,
                                                std::chrono::steady_clock::now() + 10s);
  // A failed open, write or read all come back as no reply. A caller that expects none therefore
  // also checks the server's outcome, which tells why the request ended.
  if (!client.ok()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  if (!client.value().write_all(request, deadline).ok()) return std::nullopt;
  std::array<std::uint8_t, 4> prefix{};
  if (!client.value().read_exact(prefix, deadline).ok()) return std::nullopt;
  // Undoes the prefix written the way framed() does it: 2C 01 00 gives 0x2C + 0x100 = 300 bytes to
  // read.
  std::string body(prefix[0] | (prefix[1] << 8) | (prefix[2] << 16), '\0');
  auto* data = reinterpret_cast<std::uint8_t*>(body.data());
  if (!client.value().read_exact({data, body.size()}, deadline).ok()) return std::nullopt;
  return body;
}

// Lays out an installed machine and prepares a context and a request that agree with its store. As
// prepared, a request is answered; each test then bends one part of the context or the request and
// watches the reply on the client side and the outcome on the serving side.
class RuntimePipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: the installation, the binding and the snapshot below are all read from
    // the store that this lays out.
    ASSERT_EQ(lay_out(), 0);
    auto reading = migration::read_install_store();
    ASSERT_TRUE(reading.ok()) << reading.error().debug();
    auto snapshot = migration::open_protected_install_store();
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().debug();
    // Kept in the fixture because verify_store dereferences it during requests, long after SetUp
    // has returned.
    snapshot_.emplace(std::move(snapshot.value()));
    context_.installation = reading.value().installation;
    context_.binding = {reading.value().current.transaction, reading.value().current.sequence,
                        reading.value().current.boot, reading.value().current.candidate};
    // Not zero, so that the busy reply can be seen to carry this number, and so that a failed
    // observation does not count as an idle one unless a test sets the scopes to 0.
    context_.live_scopes = [] { return std::uint64_t{3}; };
    context_.verify_store = [this] { return migration::verify_store_file_identities(*snapshot_); };
    // As the service hands it over: the controller's schedule, one permit.
    context_.observation_permit = [this] { return registry_.try_observation_permit(); };
    // By default the observation fails, which still gives a completion reply, with empty records.
    context_.collect_native = native_evidence_unavailable;
    // Reads the member at each call, so a test can change the answer between two requests to a
    // server already running.
    context_.recheck_recovery = [this] { return recovery_; };
    request_.schema = 1;
    request_.installation = context_.installation;
    request_.binding = context_.binding;
    // Any value but all zero would do; a request with an all-zero nonce is refused.
    request_.nonce.fill(0x5A);
  }

  std::string request_text(const runtime_pipe::Request& request) {
    std::string text;
    api_types::write_runtime_completion_request_json(request, text);
    return text;
  }

  // Serves `clients` clients one after another on one instance; their outcomes in order.
  std::thread serve(platform::NamedPipeServer& server, int clients,
                    std::vector<base::Result<void, MigrationError>>& outcomes) {
    // The thread uses the caller's server and outcomes by reference, so both have to outlive it,
    // and outcomes may be read only after join(). If no client comes within 20 seconds it returns
    // early with fewer outcomes, which is why the tests check the size before indexing.
    return std::thread([this, &server, clients, &outcomes] {
      for (int i = 0; i < clients; ++i) {
        if (!server.connect(std::chrono::steady_clock::now() + 20s).ok()) return;
        outcomes.push_back(serve_runtime_completion_request(server, context_));
        // Frees the instance for the next client; without it the following connect could not take
        // a new one.
        server.disconnect();
      }
    });
  }

  // Declared first, so it is destroyed last: the snapshot and everything else that works on the
  // machine root are gone before the root is.
  test::TemporaryMachine machine_;
  ScopeRegistryDouble registry_;
  base::Result<void, MigrationError> recovery_;  // what the recovery program's re-check answers
  std::optional<migration::ProtectedStoreSnapshot> snapshot_;
  RuntimeCompletionContext context_;
  runtime_pipe::Request request_;
};

TEST_F(RuntimePipeTest, AnswersCompletionAndBusyRequestsForTheInstalledStore) {
  auto server = create_runtime_pipe_instance(true);
  ASSERT_TRUE(server.ok()) << server.error().debug();
  // Asking again to be the first instance is refused while the first one exists, so a pipe name
  // already taken is never shared unnoticed.
  auto again = create_runtime_pipe_instance(true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), MigrationError::Untrusted);

  std::vector<base::Result<void, MigrationError>> outcomes;
  auto serving = serve(server.value(), 2, outcomes);
  auto completion = exchange(framed(request_text(request_)));
  auto busy_request = request_;
  // The schema number alone turns the request into a busy one; installation, binding and nonce
  // stay as they were.
  busy_request.schema = 2;
  auto busy = exchange(framed(request_text(busy_request)));
  serving.join();

  ASSERT_TRUE(completion.has_value());
  auto reply = base::json::read_json<runtime_pipe::Reply>(*completion);
  ASSERT_TRUE(reply.ok()) << *completion;
  // The reply carries the request back, so a client can match the two by the nonce.
  EXPECT_EQ(reply.value().request.nonce, request_.nonce);
  // Without a readable driver the observation fails and is answered with empty records.
  EXPECT_TRUE(reply.value().native.empty());
  EXPECT_TRUE(reply.value().policy.empty());
  ASSERT_TRUE(busy.has_value());
  auto busy_reply = base::json::read_json<runtime_pipe::BusyReply>(*busy);
  ASSERT_TRUE(busy_reply.ok()) << *busy;
  EXPECT_EQ(busy_reply.value().scopes, 3u);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].ok());
  EXPECT_TRUE(outcomes[1].ok());
}

TEST_F(RuntimePipeTest, RequestsNotForThisInstallationEndWithoutAReply) {
  auto zero_nonce = request_;
  zero_nonce.nonce = {};
  auto schema_three = request_;
  schema_three.schema = 3;
  auto other_sequence = request_;
  other_sequence.binding.sequence += 1;
  auto other_installation = request_;
  other_installation.installation[0] ^= 1;
  const std::string good = request_text(request_);
  struct Case {
    const char* name;
    Bytes frame;
    MigrationError expected;
  };
  // The first four are well-formed requests that name the wrong thing and end with Binding. The
  // last three cannot be accepted as a request at all and end with Evidence. The fifth key is
  // added by cutting off the closing brace and appending the key with a new one.
  const std::vector<Case> cases = {
      {"nonce all zero", framed(request_text(zero_nonce)), MigrationError::Binding},
      {"schema 3", framed(request_text(schema_three)), MigrationError::Binding},
      {"another sequence", framed(request_text(other_sequence)), MigrationError::Binding},
      {"another installation", framed(request_text(other_installation)), MigrationError::Binding},
      {"length 1025", framed(good, 1025), MigrationError::Evidence},
      {"length 0", framed("", 0), MigrationError::Evidence},
      {"a fifth key", framed(good.substr(0, good.size() - 1) + ",\"extra\":1}"),
       MigrationError::Evidence},
  };
  auto server = create_runtime_pipe_instance(true);
  ASSERT_TRUE(server.ok());
  std::vector<base::Result<void, MigrationError>> outcomes;
  // One serving thread takes all the cases, so this also shows that a refused request leaves the
  // instance fit for the next client.
  auto serving = serve(server.value(), static_cast<int>(cases.size()), outcomes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(exchange(c.frame).has_value());
  }
  serving.join();
  ASSERT_EQ(outcomes.size(), cases.size());
  // Clients are served one at a time in the order they were sent, so outcome i belongs to case i.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(outcomes[i].ok());
    EXPECT_EQ(outcomes[i].error(), cases[i].expected);
  }
}

TEST_F(RuntimePipeTest, ASecondClientIsRefusedWhileOneIsServed) {
  auto server = create_runtime_pipe_instance(true);
  ASSERT_TRUE(server.ok());
  std::vector<base::Result<void, MigrationError>> outcomes;
  auto serving = serve(server.value(), 1, outcomes);
  auto first = platform::NamedPipeClient::open(kRuntimePipeName, 0xC0000000,
                                               std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(first.ok());
  // The first client holds the pipe, having sent nothing yet: the next open is not taken.
  auto second = platform::NamedPipeClient::open(kRuntimePipeName, 0xC0000000,
                                                std::chrono::steady_clock::now() + 300ms);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), platform::pipe_error::kPipeBusy);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The first client now finishes its exchange, which shows that the refused open did not disturb
  // it. Reading the prefix is enough to know that a reply was sent.
  ASSERT_TRUE(first.value().write_all(framed(request_text(request_)), deadline).ok());
  std::array<std::uint8_t, 4> prefix{};
  EXPECT_TRUE(first.value().read_exact(prefix, deadline).ok());
  serving.join();
  // One outcome only: the refused client never reached the serving loop.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].ok());
}

TEST_F(RuntimePipeTest, CompletionObservationsAfterAResumeAreCountedWhileTheControllerIsIdle) {
  // Atomic because the test thread sets them between requests while the serving thread reads them
  // in the callbacks.
  std::atomic<bool> observation_fails{true};
  std::atomic<std::uint64_t> live{0};
  context_.live_scopes = [&live] { return live.load(); };
  context_.collect_native = [&observation_fails]() -> base::Result<NativeEvidence, MigrationError> {
    if (observation_fails) return native_evidence_unavailable();
    return NativeEvidence{};  // a driver with nothing precommitted: empty records
  };
  auto health = std::make_shared<NativeObservationHealth>();
  // Failures are counted only while a resume is on record, so one is set before the first step.
  health->last_resume = std::chrono::steady_clock::now();
  context_.health = health;

  struct Step {
    const char* name;
    bool fails;
    std::uint64_t live;
    std::uint8_t failures_before;  // set before the request
    std::uint8_t failures_after;
    bool resume_kept;
  };
  // The order matters for the resume, which is set once and carries over from step to step: the
  // success in the sixth step clears it, and the last step relies on that. The count is set afresh
  // each time. An idle failure takes 1 to 2, one with 3 scopes live takes 2 to 0, and 255 stays,
  // since one more would wrap a byte to 0 and look like no failures.
  const Step steps[] = {
      {"first idle failure", true, 0, 0, 1, true},
      {"second idle failure", true, 0, 1, 2, true},
      {"a failure while scopes live clears the count", true, 3, 2, 0, true},
      {"idle again", true, 0, 0, 1, true},
      {"the count stays at its top", true, 0, 255, 255, true},
      {"a success clears the count and the resume", false, 0, 1, 0, false},
      {"without a resume nothing is counted", true, 0, 0, 0, false},
  };
  auto server = create_runtime_pipe_instance(true);
  ASSERT_TRUE(server.ok());
  std::vector<base::Result<void, MigrationError>> outcomes;
  // One client more than there are steps, for the request sent after the loop.
  auto serving = serve(server.value(), static_cast<int>(std::size(steps)) + 1, outcomes);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    observation_fails = step.fails;
    live = step.live;
    // The serving thread changes the same health record, so the test reads and writes it through
    // its lane.
    health->lane.call([&] { health->idle_failures = step.failures_before; });
    ASSERT_TRUE(exchange(framed(request_text(request_))).has_value());
    // Looked at as soon as the reply is in, so the service has to note the observation before it
    // answers.
    health->lane.call([&] {
      EXPECT_EQ(health->idle_failures, step.failures_after);
      EXPECT_EQ(health->last_resume.has_value(), step.resume_kept);
    });
  }
  // An observation begun before the last resume tells nothing of the driver since the wake.
  health->lane.call([&] { health->last_resume = std::chrono::steady_clock::now() + 1h; });
  observation_fails = true;
  ASSERT_TRUE(exchange(framed(request_text(request_))).has_value());
  // The driver fails and live is still 0 from the last step, so with a resume in the past this
  // would have become 1.
  health->lane.call([&] { EXPECT_EQ(health->idle_failures, 0u); });
  serving.join();
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.ok());
}

// The driver is asked only under a permit of the observation schedule; with none free the
// observation counts as failed. The answer goes out only while the recovery program is unchanged.
TEST_F(RuntimePipeTest, ACompletionAnswerTakesAPermitAndRechecksTheRecoveryProgram) {
  std::atomic<int> asked{0};
  // With no scopes live, a failed observation counts as an idle failure; this is how the missing
  // permit shows below.
  context_.live_scopes = [] { return std::uint64_t{0}; };
  context_.collect_native = [&asked]() -> base::Result<NativeEvidence, MigrationError> {
    ++asked;
    return NativeEvidence{};
  };
  auto health = std::make_shared<NativeObservationHealth>();
  health->last_resume = std::chrono::steady_clock::now();
  context_.health = health;
  auto server = create_runtime_pipe_instance(true);
  ASSERT_TRUE(server.ok());
  std::vector<base::Result<void, MigrationError>> outcomes;
  auto serving = serve(server.value(), 3, outcomes);

  auto in_use = registry_.try_observation_permit();  // the schedule's one permit
  ASSERT_TRUE(in_use.has_value());
  auto without = exchange(framed(request_text(request_)));
  // A missing permit is no refusal: the client still gets its reply, while the driver is not asked
  // and the idle count goes from 0 to 1.
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(asked.load(), 0);
  health->lane.call([&] { EXPECT_EQ(health->idle_failures, 1u); });
  in_use.reset();
  ASSERT_TRUE(exchange(framed(request_text(request_))).has_value());
  EXPECT_EQ(asked.load(), 1);
  // The answer gave its permit back.
  EXPECT_TRUE(registry_.try_observation_permit().has_value());

  // Set only after the second reply has arrived. The re-check comes before the answer, so the
  // second request can no longer see the change and only the third does.
  recovery_ = base::fail(MigrationError::Binding);
  EXPECT_FALSE(exchange(framed(request_text(request_))).has_value());
  serving.join();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0].ok());
  EXPECT_TRUE(outcomes[1].ok());
  ASSERT_FALSE(outcomes[2].ok());
  EXPECT_EQ(outcomes[2].error(), MigrationError::Binding);
}

// A driver record goes out only when its boot proof names the boot of the service's binding;
// one from another boot ends the request without a reply.
TEST_F(RuntimePipeTest, ANativeRecordIsAnsweredOnlyForTheBootOfTheBinding) {
  // Offset 272 in the record, where the boot identity of its proof starts. The sample record has
  // to be given the binding's boot here before it can be answered.
  constexpr std::size_t kBootProofIdentity = 256 + 16;
  Bytes current = testing::complete_handoff_precommit_record();
  std::copy(context_.binding.boot.begin(), context_.binding.boot.end(),
            current.begin() + kBootProofIdentity);
  Bytes other_boot = current;
  // A single differing byte is enough to make it another boot.
  other_boot[kBootProofIdentity] ^= 0xFF;
  const Bytes policy(288, 0x11);
  // Points at records local to the test, which stay alive until the serving thread is joined. It
  // is switched only after the first reply is in, so that reply was made from the first record.
  std::atomic<const Bytes*> answered{&current};
  context_.collect_native = [&]() -> base::Result<NativeEvidence, MigrationError> {
    return NativeEvidence{*answered.load(), policy};
  };
  auto server = create_runtime_pipe_instance(true);
  ASSERT_TRUE(server.ok());
  std::vector<base::Result<void, MigrationError>> outcomes;
  auto serving = serve(server.value(), 2, outcomes);
  auto first = exchange(framed(request_text(request_)));
  answered = &other_boot;
  auto second = exchange(framed(request_text(request_)));
  serving.join();

  ASSERT_TRUE(first.has_value());
  auto reply = base::json::read_json<runtime_pipe::Reply>(*first);
  ASSERT_TRUE(reply.ok()) << *first;
  EXPECT_EQ(reply.value().native, current);
  EXPECT_EQ(reply.value().policy, policy);
  EXPECT_FALSE(second.has_value());
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].ok());
  ASSERT_FALSE(outcomes[1].ok());
  // The request itself was in order, so the error is Evidence, for the driver's record, and not
  // the Binding that a request for another boot would get.
  EXPECT_EQ(outcomes[1].error(), MigrationError::Evidence);
}

// After a restart the binding still names the install's boot while the driver proves the boot
// the machine is in now, whose witness it found: that record is answered; one of a third boot is
// still stale.
TEST_F(RuntimePipeTest, AfterARestartANativeRecordOfTheCurrentBootIsAnswered) {
  constexpr std::size_t kBootProofIdentity = 256 + 16;
  // The witness of the present boot is made first and then read back, which gives the boot
  // identity in the byte form that the binding and the record use.
  auto witness = migration::ensure_boot_witness(true);
  ASSERT_TRUE(witness.ok()) << witness.error().debug();
  auto identity = migration::recheck_boot_witness(witness.value());
  ASSERT_TRUE(identity.ok()) << identity.error().debug();
  const auto now = migration::boot_identity_bytes(identity.value());
  // The binding was made in an earlier boot.
  context_.binding.boot = now;
  // XOR with a value other than zero always changes the byte, so the binding is sure to name a
  // boot other than the present one.
  context_.binding.boot[0] ^= 0x5A;
  // The request has to follow the changed binding; left as it was, it would be refused with
  // Binding before the record mattered.
  request_.binding = context_.binding;
  Bytes current = testing::complete_handoff_precommit_record();
  std::copy(now.begin(), now.end(), current.begin() + kBootProofIdentity);
  Bytes third_boot = current;
  // Changes the second byte, not the first, so the result differs from both accepted boots. If the
  // present boot starts AB CD, the binding has F1 CD and this record AB 32. The same XOR on the
  // first byte as above would give the binding's own boot.
  third_boot[kBootProofIdentity + 1] ^= 0xFF;
  const Bytes policy(288, 0x11);
  std::atomic<const Bytes*> answered{&current};
  context_.collect_native = [&]() -> base::Result<NativeEvidence, MigrationError> {
    return NativeEvidence{*answered.load(), policy};
  };
  auto server = create_runtime_pipe_instance(true);
  ASSERT_TRUE(server.ok());
  std::vector<base::Result<void, MigrationError>> outcomes;
  auto serving = serve(server.value(), 2, outcomes);
  auto first = exchange(framed(request_text(request_)));
  answered = &third_boot;
  auto second = exchange(framed(request_text(request_)));
  serving.join();

  ASSERT_TRUE(first.has_value());
  auto reply = base::json::read_json<runtime_pipe::Reply>(*first);
  ASSERT_TRUE(reply.ok()) << *first;
  // The record is returned byte for byte, still naming the present boot although the binding names
  // the earlier one.
  EXPECT_EQ(reply.value().native, current);
  EXPECT_FALSE(second.has_value());
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].ok()) << outcomes[0].error().debug();
  ASSERT_FALSE(outcomes[1].ok());
  EXPECT_EQ(outcomes[1].error(), MigrationError::Evidence);
}

}  // namespace
}  // namespace quorvan::v1_client_service
