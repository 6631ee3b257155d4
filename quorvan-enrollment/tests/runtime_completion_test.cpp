// The completion exchange on an installed root whose route service is a scripted runtime pipe
// server: nothing is asked before the recovery program and the boot witness are proved, and a
// reply is refused unless it echoes the request and carries the driver's record.

#include "quorvan_enrollment/recovery/runtime_completion.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "platform/model/registry.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_enrollment/client/client_boundary.hpp"
#include "quorvan_enrollment/recovery/recovery_member.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "testing/wire/native_precommit_record.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace m = quorvan::migration;

// Only a demo build's anchor has its private halves at hand to install a root for.
#ifdef QUORVAN_DEMO_ANCHOR_DIR

int run_program(const std::vector<std::string>& args) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RuntimeCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    ASSERT_EQ(run_program({QUORVAN_INSTALL_MACHINE_ROOT, "--route-service",
                           QUORVAN_RUNTIME_PIPE_SERVICE, "--demo-anchor", QUORVAN_DEMO_ANCHOR_DIR,
                           "--install-layout", QUORVAN_INSTALL_LAYOUT}),
              0);
    daemon_.emplace(machine_.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(daemon_->ready());
    // The driver the route service depends on, loaded.
    {
      auto scm = platform::ServiceManagerClient::open();
      ASSERT_TRUE(scm.ok());
      ASSERT_TRUE(test::run_standin_driver(scm.value(), QUORVAN_TEST_SERVICE));
    }
    auto manager = m::open_service_manager();
    ASSERT_TRUE(manager.ok());
    ASSERT_TRUE(m::ensure_runtime_service(manager.value(), m::kRouteServiceKind).ok());
    auto store = m::open_protected_install_store();
    ASSERT_TRUE(store.ok()) << store.error().debug();
    store_.emplace(std::move(store.value()));
    script(R"({"request":@REQUEST@,"native":[],"policy":[]})");
    ASSERT_TRUE(m::start_route_service_and_wait(*store_).ok());
    auto service = m::open_runtime_service_for_kind(manager.value(), m::kRouteServiceKind);
    ASSERT_TRUE(service.ok());
    service_.emplace(std::move(service.value()));
    manager_.emplace(std::move(manager.value()));
  }

  void script(std::string_view reply) {
    std::ofstream(machine_.root() / "runtime-pipe-service.reply") << reply;
  }

  std::size_t requests_seen() {
    std::ifstream in(machine_.root() / "runtime-pipe-service.log");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  base::Result<void, MigrationError> complete() {
    auto native = complete_runtime_handoff(*store_, *manager_, *service_);
    if (!native.ok()) return base::fail(native.error());
    return {};
  }

  test::TemporaryMachine machine_;
  std::optional<test::ManagerProcess> daemon_;
  std::optional<m::ProtectedStoreSnapshot> store_;
  std::optional<platform::ScManagerHandle> manager_;
  std::optional<platform::ServiceHandle> service_;
};

TEST_F(RuntimeCompletion, NothingIsAskedWithoutTheBootWitnessOfThisBoot) {
  auto none = complete();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), MigrationError::Untrusted);
  ASSERT_TRUE(m::ensure_boot_witness(true).ok());
  ASSERT_TRUE(platform::simulate_restart(machine_.root()).ok());
  auto restarted = complete();
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error(), MigrationError::Untrusted);
  EXPECT_EQ(requests_seen(), 0u);
}

TEST_F(RuntimeCompletion, AReplyMustEchoTheRequestAndCarryTheDriversRecord) {
  ASSERT_TRUE(m::ensure_boot_witness(true).ok());
  struct Case {
    const char* reply;
    MigrationError expected;
  };
  const Case cases[] = {
      {R"({"request":@REQUEST@,"native":[],"policy":[]})",
       MigrationError::contract_absent("authenticated_runtime_native_observation_unavailable")},
      {R"({"request":@REQUEST_NONCE_CHANGED@,"native":[],"policy":[]})", MigrationError::Binding},
      {R"({"request":@REQUEST@,"native":[1,2,3],"policy":[]})", MigrationError::Evidence},
      {R"({"request":@REQUEST@,"native":[],"policy":[]} {})", MigrationError::Evidence},
      {R"({"request":@REQUEST@,"native":[],"policy":[]}@PAD_TO:4097@)", MigrationError::Evidence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    script(c.reply);
    auto got = complete();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.expected) << got.error().debug();
  }
  EXPECT_EQ(requests_seen(), std::size(cases));
}

// The driver's record of this boot, with a policy for the recovery program's image, completes the
// handoff; a policy for the route service's image is Evidence; a record of another boot's witness
// is Binding.
TEST_F(RuntimeCompletion, TheDriversRecordOfThisBootWithItsPolicyCompletesTheHandoff) {
  auto witness = m::ensure_boot_witness(true);
  ASSERT_TRUE(witness.ok());
  auto identity = m::recheck_boot_witness(witness.value());
  ASSERT_TRUE(identity.ok());
  FailureCodeCell cell;
  auto member = open_verified_recovery_member(store_->binding().candidate, cell);
  ASSERT_TRUE(member.ok()) << member.error().debug();
  const PolicyImage image = recovery_policy_image(member.value());
  EXPECT_EQ(image.bytes, member->program_bytes);
  EXPECT_EQ(image.sha256, member->program_sha256);
  const std::string_view record(reinterpret_cast<const char*>(member->record_bytes.data()),
                                member->record_bytes.size());
  auto release = m::verify_install_record(record, store_->binding().candidate);
  ASSERT_TRUE(release.ok());
  const auto& route_service = release->members[0];
  const auto first = testing::id16(testing::kPrecommitBindingId);
  const auto second = testing::id16(testing::kPrecommitSecondId);
  const auto policy = testing::installation_policy_record(store_->installation(), image.bytes,
                                                          image.sha256, first, second);
  auto native = testing::complete_handoff_precommit_record();
  const auto boot = m::boot_identity_bytes(identity.value());
  std::copy(boot.begin(), boot.end(), native.begin() + 256 + 16);  // the boot answer's identity
  auto array = [](const std::vector<std::uint8_t>& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) out += ",";
      out += std::to_string(bytes[i]);
    }
    return out + "]";
  };
  script(R"({"request":@REQUEST@,"native":)" + array(native) + R"(,"policy":)" + array(policy) +
         "}");
  auto completed = complete();
  EXPECT_TRUE(completed.ok()) << completed.error().debug();
  const auto for_route_service = testing::installation_policy_record(
      store_->installation(), route_service.bytes, route_service.sha256, first, second);
  script(R"({"request":@REQUEST@,"native":)" + array(native) + R"(,"policy":)" +
         array(for_route_service) + "}");
  auto refused = complete();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Evidence);
  native[256 + 16] ^= 1;
  script(R"({"request":@REQUEST@,"native":)" + array(native) + R"(,"policy":)" + array(policy) +
         "}");
  auto other_boot = complete();
  ASSERT_FALSE(other_boot.ok());
  EXPECT_EQ(other_boot.error(), MigrationError::Binding);
}

// The runtime start after the client confirmation is the completion exchange with the running
// route service; its refusal is the start's.
TEST_F(RuntimeCompletion, TheStartAfterTheClientConfirmationRunsTheCompletionExchange) {
  ASSERT_TRUE(m::ensure_boot_witness(true).ok());
  RuntimeStartContext context;
  context.store = &*store_;
  auto started = start_runtime_after_confirmation(context);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), MigrationError::contract_absent(
                                 "authenticated_runtime_native_observation_unavailable"));
  EXPECT_EQ(requests_seen(), 1u);
}

#endif  // QUORVAN_DEMO_ANCHOR_DIR

TEST(RuntimeCompletionReply, IsReadAsOneReplyEchoingTheSentRequest) {
  m::RuntimeCompletionRequest sent;
  sent.schema = 1;
  sent.installation.fill(3);
  sent.binding.sequence = 8;
  sent.nonce.fill(9);
  auto text = [](m::RuntimeCompletionRequest echo, std::string_view rest) {
    std::string body = R"({"request":)";
    api_types::write_runtime_completion_request_json(echo, body);
    body += rest;
    return std::vector<std::uint8_t>(body.begin(), body.end());
  };
  auto schema2 = sent;
  schema2.schema = 2;
  auto other_sequence = sent;
  other_sequence.binding.sequence = 9;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    MigrationError expected;
  };
  const Case cases[] = {
      {"empty native", text(sent, R"(,"native":[],"policy":[]})"),
       MigrationError::contract_absent("authenticated_runtime_native_observation_unavailable")},
      {"another schema", text(schema2, R"(,"native":[],"policy":[]})"), MigrationError::Binding},
      {"another sequence", text(other_sequence, R"(,"native":[],"policy":[]})"),
       MigrationError::Binding},
      {"a native record of three bytes", text(sent, R"(,"native":[1,2,3],"policy":[]})"),
       MigrationError::Evidence},
      {"no policy", text(sent, R"(,"native":[]})"), MigrationError::Evidence},
      {"a byte above 255", text(sent, R"(,"native":[256],"policy":[]})"),
       MigrationError::Evidence},
  };
  const PolicyImage image{1000, m::Digest32{1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_runtime_completion_reply(c.body, sent, image);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.expected) << got.error().debug();
  }
}

TEST(RuntimeCompletionReply, TakesTheDriversRecordWithAPolicyForTheRecoveryProgramImage) {
  m::RuntimeCompletionRequest sent;
  sent.schema = 1;
  sent.installation.fill(3);
  sent.nonce.fill(9);
  const PolicyImage image{1000, m::Digest32{1}};
  auto body = [&](const std::vector<std::uint8_t>& policy) {
    std::string text = R"({"request":)";
    api_types::write_runtime_completion_request_json(sent, text);
    auto numbers = [](const std::vector<std::uint8_t>& bytes) {
      std::string out = "[";
      for (std::size_t i = 0; i < bytes.size(); ++i)
        out += (i ? "," : "") + std::to_string(bytes[i]);
      return out + "]";
    };
    text += ",\"native\":" + numbers(testing::complete_handoff_precommit_record()) +
            ",\"policy\":" + numbers(policy) + "}";
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  const auto first = testing::id16(testing::kPrecommitBindingId);
  const auto second = testing::id16(testing::kPrecommitSecondId);
  auto taken =
      check_runtime_completion_reply(body(testing::installation_policy_record(
                                         sent.installation, 1000, image.sha256, first, second)),
                                     sent, image);
  ASSERT_TRUE(taken.ok()) << taken.error().debug();
  EXPECT_EQ(taken->second_id, second);

  m::Digest32 service_image{};
  service_image.fill(7);
  auto refused =
      check_runtime_completion_reply(body(testing::installation_policy_record(
                                         sent.installation, 1000, service_image, first, second)),
                                     sent, image);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Evidence);
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
