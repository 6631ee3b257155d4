// The busy query against a route service run by the service manager from the installed program
// path: the scope count of a reply that echoes the request, every refusal of a reply, a server
// that is not the route service refused before anything is sent, and the stop before credentials
// that follows the answer.

#include "quorvan_migration/operations/runtime_exchanges.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/security/caller_identity.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_migration/operations/pipe_frame.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
namespace svc = platform::service;
using namespace std::chrono_literals;

// The busy query runs against a scripted pipe service that the service manager starts from the
// installed program path. A test writes the reply with script(), calls start(), and then queries
// through the snapshot and service handle that the fixture keeps. The service logs its requests in
// a file under the machine root, so a test can tell a refusal made before sending from one made
// after a reply.
class RuntimeBusyQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    ASSERT_EQ(test::run_program(QUORVAN_INSTALL_LAYOUT), 0);
    daemon_ = std::make_unique<test::ManagerProcess>(machine_.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(daemon_->ready());
    // The driver the route service depends on, loaded.
    {
      auto scm = platform::ServiceManagerClient::open();
      ASSERT_TRUE(scm.ok());
      ASSERT_TRUE(test::run_standin_driver(scm.value(), QUORVAN_TEST_SERVICE));
    }
    auto boundary = gen2_boundary_dir();
    ASSERT_TRUE(boundary.ok());
    std::filesystem::create_directories(boundary.value());
    // A copy, not a link: the server's image path must be the installed program's.
    program_ = boundary.value() / "QuorvanGen2RouteService.exe";
    // The program path is kept in program_ because one test moves the file. The driver above uses
    // a different test program; this one speaks the pipe protocol.
    std::filesystem::copy_file(QUORVAN_RUNTIME_PIPE_SERVICE, program_);
    auto manager = open_service_manager();
    ASSERT_TRUE(manager.ok());
    ASSERT_TRUE(ensure_runtime_service(manager.value(), kRouteServiceKind).ok());
    auto store = open_protected_install_store();
    ASSERT_TRUE(store.ok()) << store.error().debug();
    store_.emplace(std::move(store.value()));
  }

  void script(std::string_view reply) {
    // Each call replaces the whole file. Tests change the reply between two queries without a
    // restart, so the running service uses the new text for the next request.
    std::ofstream(machine_.root() / "runtime-pipe-service.reply") << reply;
  }

  std::size_t requests_seen() {
    std::ifstream in(machine_.root() / "runtime-pipe-service.log");
    std::size_t lines = 0;
    // The log has one line per request. A log that does not exist reads as no lines, so the result
    // is 0 before the first request.
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  // Starts the service and opens the handle the query is given.
  void start() {
    // A fatal assertion returns only from this helper, which is why the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(start_route_service_and_wait(*store_).ok());
    auto manager = open_service_manager();
    ASSERT_TRUE(manager.ok());
    auto service = open_runtime_service_for_kind(manager.value(), kRouteServiceKind);
    ASSERT_TRUE(service.ok()) << service.error().debug();
    service_.emplace(std::move(service.value()));
  }

  test::TemporaryMachine machine_;
  std::unique_ptr<test::ManagerProcess> daemon_;
  std::filesystem::path program_;
  std::optional<ProtectedStoreSnapshot> store_;
  std::optional<platform::ServiceHandle> service_;
};

TEST_F(RuntimeBusyQuery, ReturnsTheCountOfAReplyThatEchoesTheRequest) {
  // The service puts the request it received in place of the marker, so the reply echoes whatever
  // this particular query sent.
  script(R"({"request":@REQUEST@,"scopes":7})");
  ASSERT_NO_FATAL_FAILURE(start());
  auto seven = query_route_service_scopes(*store_, *service_);
  ASSERT_TRUE(seven.ok()) << seven.error().debug();
  EXPECT_EQ(seven.value(), 7u);
  script(R"({"request":@REQUEST@,"scopes":0})");
  auto zero = query_route_service_scopes(*store_, *service_);
  ASSERT_TRUE(zero.ok()) << zero.error().debug();
  EXPECT_EQ(zero.value(), 0u);
  // Two queries left two log lines, so the second answer came from a new request and not from a
  // remembered count.
  EXPECT_EQ(requests_seen(), 2u);
}

TEST_F(RuntimeBusyQuery, RefusesEveryReplyThatIsNotAnExactEcho) {
  struct Case {
    const char* reply;
    std::optional<MigrationError> expected;  // none: accepted
  };
  // A well-formed reply with a changed request gives Binding. A reply of the wrong form gives
  // Evidence: a negative or fractional count, a second document, an extra key or a repeated one.
  // The last two rows mark the size limit: padded to 4096 it is accepted, at 4097 refused.
  const Case cases[] = {
      {R"({"request":@REQUEST_NONCE_CHANGED@,"scopes":0})", MigrationError::Binding},
      {R"({"request":@REQUEST_SCHEMA1@,"scopes":0})", MigrationError::Binding},
      {R"({"request":@REQUEST@,"scopes":-1})", MigrationError::Evidence},
      {R"({"request":@REQUEST@,"scopes":1.5})", MigrationError::Evidence},
      {R"({"request":@REQUEST@,"scopes":0}{"request":@REQUEST@,"scopes":0})",
       MigrationError::Evidence},
      {R"({"request":@REQUEST@,"scopes":0,"extra":1})", MigrationError::Evidence},
      {R"({"request":@REQUEST@,"scopes":0,"scopes":0})", MigrationError::Evidence},
      {R"({"request":@REQUEST@,"scopes":0}@PAD_TO:4096@)", std::nullopt},
      {R"({"request":@REQUEST@,"scopes":0}@PAD_TO:4097@)", MigrationError::Evidence},
  };
  // This reply only lets the service start with a script present; every case replaces it before
  // its own query.
  script("{}");
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    script(c.reply);
    auto got = query_route_service_scopes(*store_, *service_);
    // The accepted row is checked for its count too, so padding up to the limit must not disturb
    // the parsed value.
    if (c.expected) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *c.expected);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().debug();
      EXPECT_EQ(got.value(), 0u);
    }
  }
}

TEST_F(RuntimeBusyQuery, AServerThatIsNotTheRouteServiceIsRefusedBeforeTheRequest) {
  script("none");
  ASSERT_NO_FATAL_FAILURE(start());
  // This process serves the pipe name while the route service runs elsewhere.
  auto access = platform::object_security_from_sddl(
      "D:P(A;;GA;;;SY)(A;;0x0012019b;;;AU)", 1);
  ASSERT_TRUE(access.ok());
  platform::PipeInstanceOptions options;
  // Creating the first instance succeeds only while nobody else serves the name, so the script
  // above has to keep the route service off the pipe.
  options.first_instance = true;
  options.access = std::move(access.value());
  auto pipe = platform::NamedPipeServer::create(kRuntimePipeName, options);
  ASSERT_TRUE(pipe.ok());
  // Written by the server thread and read only after the join, so it needs no lock.
  bool received = false;
  std::thread server([&] {
    if (!pipe.value().connect(std::chrono::steady_clock::now() + 10s).ok()) return;
    // The client ends the connection without sending: this read ends at once, empty.
    received = receive_pipe_frame(pipe.value(), 1024, std::chrono::steady_clock::now() + 10s).ok();
  });
  auto got = query_route_service_scopes(*store_, *service_);
  // The join comes before the fatal assertion, since returning with a joinable thread would
  // terminate the program.
  server.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), MigrationError::Untrusted);
  // False means that no complete frame reached the other server: the client checked who was
  // serving before it sent its request.
  EXPECT_FALSE(received);
}

TEST_F(RuntimeBusyQuery, AProgramAwayFromTheInstalledPathIsRefusedBeforeTheRequest) {
  // The scripted reply would be accepted as idle, so the refusal can only come from the program's
  // path.
  script(R"({"request":@REQUEST@,"scopes":0})");
  ASSERT_NO_FATAL_FAILURE(start());
  // The process keeps running from the renamed file, so its image path no longer matches the
  // installed one although it is still the service's process.
  std::filesystem::rename(program_, program_.parent_path() / "Elsewhere.exe");
  auto got = query_route_service_scopes(*store_, *service_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), MigrationError::Untrusted);
  // The log is empty: the path is checked before the request is sent.
  EXPECT_EQ(requests_seen(), 0u);
}

TEST_F(RuntimeBusyQuery, AServerThatNeverAnswersEndsTheQueryAsPending) {
  script("silent");
  ASSERT_NO_FATAL_FAILURE(start());
  auto got = query_route_service_scopes(*store_, *service_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().variant(), Variant::PendingOperation);
  // The request did reach the service and was sent only once; the query gave up waiting without
  // trying again.
  EXPECT_EQ(requests_seen(), 1u);
}

TEST_F(RuntimeBusyQuery, TheServiceIsStoppedForCredentialsOnlyWhenItServesNoScope) {
  script(R"({"request":@REQUEST@,"scopes":2})");
  ASSERT_NO_FATAL_FAILURE(start());
  auto busy = stop_route_service_before_credentials(*store_);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().variant(), Variant::RouteBusy);
  // The same running service now reports 0, so the changed count alone turns the refusal into a
  // stop.
  script(R"({"request":@REQUEST@,"scopes":0})");
  auto stopped = stop_route_service_before_credentials(*store_);
  ASSERT_TRUE(stopped.ok()) << stopped.error().debug();
  // This fixture keeps no client, so one is opened here to read the final state from the manager
  // itself.
  auto client = platform::ServiceManagerClient::open();
  ASSERT_TRUE(client.ok());
  auto status = client->query_service_status(kRouteServiceName);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->status.current_state, svc::kStopped);
}

}  // namespace
}  // namespace quorvan::migration
