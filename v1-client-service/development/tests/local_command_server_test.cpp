// The local command API over real loopback connections: the order of its checks, its answers,
// and the commands that carry a route's lifecycle.
#include "local_command_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>

#include "api_types/status/command_api.hpp"
#include "api_types/status/service_status.hpp"
#include "base/runtime.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

const std::string kToken = "0123456789abcdef0123456789abcdef!";

// The system's own lookups, with the service's folder and the caller's elevation set by the test.
class ChosenCallers final : public V1CallerIdentity {
 public:
  std::string service_path;
  bool elevated = false;
  std::unique_ptr<V1CallerIdentity> system = system_caller_identity();

  std::optional<std::uint32_t> find_tcp_peer_process(std::array<std::uint8_t, 4> address,
                                                     std::uint16_t port,
                                                     std::uint16_t server_port) override {
    return system->find_tcp_peer_process(address, port, server_port);
  }
  std::optional<std::string> process_image_path(std::uint32_t pid) override {
    return system->process_image_path(pid);
  }
  std::optional<bool> process_elevated(std::uint32_t) override { return elevated; }
  std::optional<std::string> service_image_path() override { return service_path; }
};

struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

class Server {
 public:
  Server() {
    runtime_ = std::move(base::Runtime::build(2).value());
    auto strand = asio::make_strand(runtime_->io());
    tcp::acceptor acceptor(strand, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    callers_ = std::make_shared<ChosenCallers>();
    // This test program is the caller: by default it lies in the service's folder.
    callers_->service_path = callers_->system->service_image_path().value_or("");
    state_ = create_v1_service_state(kToken);
    server_ = std::make_shared<LocalCommandServer>(strand, std::move(acceptor), state_, callers_);
    strand_ = std::make_unique<ServerStrand>(strand);
    asio::co_spawn(strand, server_->serve(),
                   [this](std::exception_ptr, base::Result<void, ServiceError> result) {
                     ended_.set_value(result.ok());
                   });
  }
  ~Server() {
    asio::post(*strand_, [server = server_] { server->stop(); });
    EXPECT_TRUE(ended_.get_future().get());
    runtime_->shut_down(std::chrono::seconds(1));
  }

  Answer send(std::string body, std::string_view token = kToken,
              http::verb method = http::verb::post, std::string target = "/v1/command",
              std::string content_type = "application/json",
              std::string_view token_header = "X-Zilo-Token") {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    http::request<http::string_body> request{method, target, 11};
    if (!content_type.empty()) request.set(http::field::content_type, content_type);
    request.set(token_header, token);
    request.body() = std::move(body);
    request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(8 << 20);
    http::read(socket, buffer, parser);
    auto& response = parser.get();
    return {static_cast<unsigned>(response.result_int()),
            std::string(response[http::field::content_type]), response.body()};
  }

  api_types::V1ServiceStatus status_of(const Answer& answer) {
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.content_type, "application/json");
    auto status = api_types::read_v1_service_status_json(answer.body);
    EXPECT_TRUE(status.ok()) << answer.body;
    return status.ok() ? status.value() : api_types::V1ServiceStatus{};
  }

  ChosenCallers& callers() { return *callers_; }
  V1ServiceState& state() { return *state_; }

 private:
  std::unique_ptr<base::Runtime> runtime_;
  std::unique_ptr<ServerStrand> strand_;
  std::shared_ptr<ChosenCallers> callers_;
  std::shared_ptr<V1ServiceState> state_;
  std::shared_ptr<LocalCommandServer> server_;
  std::promise<bool> ended_;
  std::uint16_t port_ = 0;
};

constexpr const char* kStatus = R"({"command":"status"})";
constexpr const char* kStop = R"({"command":"stop"})";

std::string start_body(bool manual, std::string_view lease, std::string_view extra = "") {
  return std::string(R"({"command":"start","payload":{"manual":)") + (manual ? "true" : "false") +
         R"(,"game":{"slug":"demo","display_name":"Demo","process_matchers":[)"
         R"({"executable":"game.exe"},{"executable":"game.exe"},{"executable":"launcher.exe"}]},)"
         R"("primary":{"ticket":{"claims":{"version":2,"session_id":"s-1","account_id":"a",)"
         R"("device_id":"d","session_group":"g","executable_basenames":["game.exe"],)"
         R"("matchers_sha256":"ab","game_slug":"demo","logical_route":"lr-1","path":["r1","r2"],)"
         R"("issued_at":1700000000,"expires_at":1700000600},"mac":"cd"},)"
         R"("ingress_address":"203.0.113.5:443","ingress_tls_name":"relay.example"},)" +
         std::string(extra) + R"("lease":)" + std::string(lease) + "}}";
}

TEST(LocalCommandServer, RequestsAreCheckedInOrder) {
  Server server;
  const std::string oversized(api_types::kCommandBodyLimit + 1, ' ');
  struct Case {
    const char* name;
    http::verb method;
    std::string target;
    std::string content_type;
    std::string body;
    std::string token;
    unsigned status;
    std::string body_start;
  };
  const Case cases[] = {
      {"other path", http::verb::post, "/v1/other", "application/json", kStatus, kToken, 404, ""},
      {"GET on the route", http::verb::get, "/v1/command", "application/json", "", kToken, 405,
       ""},
      {"not JSON", http::verb::post, "/v1/command", "text/plain", kStatus, kToken, 415,
       "Expected request with `Content-Type: application/json`"},
      {"body too long", http::verb::post, "/v1/command", "application/json", oversized, kToken,
       413, "Failed to buffer the request body: length limit exceeded"},
      {"bad JSON is judged before the token", http::verb::post, "/v1/command",
       "application/json", "{", "wrong", 400, "Failed to parse the request body as JSON: "},
      {"not a command", http::verb::post, "/v1/command", "application/json",
       R"({"command":"restart"})", kToken, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"wrong token", http::verb::post, "/v1/command", "application/json", kStatus,
       kToken.substr(1), 401, ""},
      {"right token", http::verb::post, "/v1/command", "application/json", kStatus, kToken, 200,
       "{"},
  };
  for (const auto& c : cases) {
    Answer answer;
    try {
      answer = server.send(c.body, c.token, c.method, c.target, c.content_type);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
      continue;
    }
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body.substr(0, c.body_start.size()), c.body_start) << c.name;
    if (c.body_start.empty()) {
      EXPECT_TRUE(answer.body.empty()) << c.name;
    }
  }
  auto lower = server.send(kStatus, kToken, http::verb::post, "/v1/command", "application/json",
                           "x-zilo-token");
  EXPECT_EQ(lower.status, 200u);
}

TEST(LocalCommandServer, StatusCarriesTheTicketClock) {
  Server server;
  v1_data_plane::ValidityRefusal refusal;
  refusal.category = v1_data_plane::ValidityCategory::expired;
  server.state().ticket_clock.record_ticket_refusal("service_start", refusal);
  auto status = server.status_of(server.send(kStatus));
  ASSERT_TRUE(status.ticket_time);
  EXPECT_EQ(status.ticket_time->refusals, 1u);
  ASSERT_TRUE(status.ticket_time->last_refusal);
  EXPECT_EQ(status.ticket_time->last_refusal->stage, "service_start");
}

TEST(LocalCommandServer, CallerRuleRefusesOtherFolders) {
  Server server;
  server.callers().service_path = "/nonexistent/elsewhere/QuorvanGen2RouteService";
  ::testing::internal::CaptureStderr();
  auto stop = server.send(kStop);
  auto prepare_refused = server.send(R"({"command":"prepare_update"})");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stop.status, 403u);
  EXPECT_TRUE(stop.body.empty());
  EXPECT_EQ(prepare_refused.status, 403u) << "not elevated";
  EXPECT_EQ(err, std::string(kUntrustedCaller) + "\n" + std::string(kUntrustedCaller) + "\n");
  EXPECT_EQ(server.send(kStatus).status, 200u);
  server.callers().elevated = true;
  EXPECT_EQ(server.send(R"({"command":"prepare_update"})").status, 200u);
}

TEST(LocalCommandServer, StartNeedsTheCurrentLeaseAndReportsItsCheckFailure) {
  Server server;
  auto counter = read_intent_counter();
  ASSERT_TRUE(counter.ok());
  auto reserve = [&](std::uint64_t attempt) {
    return server.send(R"({"command":"reserve_start_intent","payload":{"intent":[)" +
                       std::to_string(counter.value()) + "," + std::to_string(attempt) + "]}}");
  };
  EXPECT_EQ(server.send(R"({"command":"reserve_start"})").status, 409u);
  auto reserved = server.status_of(reserve(1));
  ASSERT_TRUE(reserved.start_lease);
  std::string lease = R"({"instance":)" + std::to_string(reserved.start_lease->instance) +
                      R"(,"seq":)" + std::to_string(reserved.start_lease->seq) + "}";

  ::testing::internal::CaptureStderr();
  auto automatic = server.send(start_body(false, lease));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(automatic.status, 409u);
  EXPECT_EQ(err, std::string(kDriverHoldNotice) + "\n");

  // The refused automatic start left the lease usable.
  // A server time without provenance is refused by the clock; the start goes on.
  ::testing::internal::CaptureStderr();
  auto started = server.status_of(
      server.send(start_body(true, lease, R"("server_time":{"unix_ms":1,"uncertainty_ms":0},)")));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "V1 start: control-plane time reference not used (stale, replayed or without "
            "provenance)\n");
  EXPECT_EQ(started.state, "error");
  // The fixture's ticket names a session group the claim rules refuse.
  EXPECT_EQ(started.error, "invalid session group");
  EXPECT_EQ(started.selected_executable, "game.exe or launcher.exe");
  EXPECT_EQ(started.logical_route, "lr-1");
  EXPECT_EQ(started.physical_path, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(started.transport_session_id, "s-1");
  EXPECT_FALSE(started.start_lease);

  ::testing::internal::CaptureStderr();
  auto again = server.send(start_body(true, lease));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(err, std::string(kStartLeaseRefused) + "\n");
  EXPECT_EQ(reserve(1).status, 409u) << "a consumed lease is never issued again";

  auto stopped = server.status_of(server.send(kStop));
  EXPECT_EQ(stopped.state, "idle");
  EXPECT_FALSE(stopped.error);
  EXPECT_GT(stopped.revision, started.revision);
  EXPECT_EQ(reserve(2).status, 409u) << "the stop covers every intent up to its reading";
}

TEST(LocalCommandServer, WatchUpdateWaitAndPreparedUpdate) {
  Server server;
  auto counter = read_intent_counter();
  ASSERT_TRUE(counter.ok());
  std::string watch = R"({"command":"watch_games","payload":{"revision":)" +
                      std::to_string(counter.value()) +
                      R"(,"games":[{"slug":"demo","process_matchers":[]}],"lease_ms":30000}})";
  auto watched = server.status_of(server.send(watch));
  ASSERT_TRUE(watched.watch);
  EXPECT_EQ(server.send(watch).status, 409u) << "a revision is taken once";

  EXPECT_EQ(server.send(R"({"command":"update_routing","payload":{"routing":)"
                        R"({"route_set_id":"rs-1","candidates":[],"links":[]}}})")
                .status,
            409u)
      << "no route set runs";

  server.callers().elevated = true;
  auto now = server.status_of(server.send(kStatus));
  auto unchanged = server.status_of(server.send(
      R"({"command":"wait_status","payload":{"after":)" + std::to_string(now.revision) +
      R"(,"timeout_ms":0}})"));
  EXPECT_EQ(unchanged.revision, now.revision);
  // A wait after an older revision answers at once with the current status.
  ASSERT_GT(now.revision, 0u);
  auto changed = server.status_of(server.send(
      R"({"command":"wait_status","payload":{"after":)" + std::to_string(now.revision - 1) +
      R"(,"timeout_ms":5000}})"));
  EXPECT_EQ(changed.revision, now.revision);

  EXPECT_EQ(server.status_of(server.send(R"({"command":"prepare_update"})")).state, "idle");
  EXPECT_EQ(server.send(start_body(true, R"({"instance":0,"seq":1})")).status, 409u);
  EXPECT_EQ(server.send(R"({"command":"cancel_update"})").status, 200u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
