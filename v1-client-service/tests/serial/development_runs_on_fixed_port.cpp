// The development runs on their fixed address 127.0.0.1:47661; one test at a time holds it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "testing/temporary_machine.hpp"
#include "v1_client_service/local_command_api.hpp"
#include "v1_client_service/v1_development_runs.hpp"

extern char** environ;

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

const std::string kToken(40, 't');

EnvironmentLookup token_environment(std::string token) {
  return [token](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "ZILO_IPC_TOKEN") return token;
    return std::nullopt;
  };
}

unsigned send_status(std::string_view token) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), kLocalCommandPort));
  http::request<http::string_body> request{http::verb::post, "/v1/command", 11};
  request.set(http::field::content_type, "application/json");
  request.set(kTokenHeader, token);
  request.body() = R"({"command":"status"})";
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return static_cast<unsigned>(response.result_int());
}


TEST(DevelopmentRuns, ServiceRunServesUntilItsStopMessage) {
  auto runtime = ServiceRuntime::build(2);
  ASSERT_TRUE(runtime.ok());
  auto shutdown = std::make_shared<V1StopMessage>();
  std::promise<void> bound;
  V1RunContext context;
  context.environment = token_environment(kToken);
  context.listening = [&bound] { bound.set_value(); };
  auto result = std::async(std::launch::async, [&] {
    return run_v1_dev_service(*runtime.value(), shutdown, context);
  });
  bound.get_future().wait();
  EXPECT_EQ(send_status(kToken), 200u);
  EXPECT_EQ(send_status(kToken + "x"), 401u);
  shutdown->send();
  auto outcome = result.get();
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().display());
  runtime.value()->shut_down(std::chrono::seconds(1));
  // The listener is gone with the run.
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code refused;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), kLocalCommandPort), refused);
  EXPECT_TRUE(refused);
}

TEST(DevelopmentRuns, ConsoleRunEndsOnInterrupt) {
  auto runtime = ServiceRuntime::build(2);
  ASSERT_TRUE(runtime.ok());
  std::promise<void> bound;
  V1RunContext context;
  context.environment = token_environment(kToken);
  context.listening = [&bound] { bound.set_value(); };
  auto result = std::async(std::launch::async,
                           [&] { return run_v1_console_service(*runtime.value(), context); });
  bound.get_future().wait();
  EXPECT_EQ(send_status(kToken), 200u);
  ASSERT_EQ(::raise(SIGINT), 0);
  auto outcome = result.get();
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().display());
  runtime.value()->shut_down(std::chrono::seconds(1));
}

TEST(DevelopmentRuns, LoadingFailuresEndTheRunBeforeServing) {
  auto runtime = ServiceRuntime::build(2);
  ASSERT_TRUE(runtime.ok());
  bool listened = false;
  V1RunContext context;
  context.listening = [&listened] { listened = true; };

  context.environment = token_environment(std::string(31, 't'));
  auto short_token = run_v1_dev_service(*runtime.value(), std::make_shared<V1StopMessage>(),
                                        context);
  ASSERT_FALSE(short_token.ok());
  EXPECT_EQ(short_token.error().display(), kIpcTokenTooShort);

  context.environment = token_environment("");
  auto empty_token = run_v1_dev_service(*runtime.value(), std::make_shared<V1StopMessage>(),
                                        context);
  ASSERT_FALSE(empty_token.ok());
  EXPECT_EQ(empty_token.error().display(), kIpcTokenTooShort);

  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), kLocalCommandPort));
  context.environment = token_environment(kToken);
  auto in_use = run_v1_dev_service(*runtime.value(), std::make_shared<V1StopMessage>(), context);
  ASSERT_FALSE(in_use.ok());
  EXPECT_NE(in_use.error().display().find("os error"), std::string::npos)
      << in_use.error().display();
  EXPECT_FALSE(listened);
  runtime.value()->shut_down(std::chrono::seconds(1));
}

// What curl says of one command to the development API: the HTTP status and the body. curl
// retries while the program has not bound its listener yet.
std::string curl_command(const std::string& token, const std::string& body) {
  const std::string command =
      "env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY curl -sS --noproxy '*' "
      "--retry-connrefused --retry 20 --retry-delay 1 --max-time 30 -w ' status=%{http_code}' "
      "-H 'Content-Type: application/json' -H '" + std::string(kTokenHeader) + ": " + token +
      "' --data '" + body + "' http://127.0.0.1:" + std::to_string(kLocalCommandPort) +
      "/v1/command 2>/dev/null";
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

// The route service program's console run, driven with curl as any client would: a status with
// the token is answered, a wrong token is refused 401, and a stop from a program outside the
// service's folder (curl's) is refused 403 by the caller rule; an interrupt ends the run cleanly.
TEST(DevelopmentRuns, TheProgramsConsoleRunAnswersCurlAndRefusesWhatItsRulesRefuse) {
  test::TemporaryMachine machine;
  std::string program = QUORVAN_ROUTE_SERVICE;
  std::string console = "--console";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("ZILO_IPC_TOKEN=" + kToken);
  std::vector<char*> argv{program.data(), console.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

  const std::string answered = curl_command(kToken, R"({"command":"status"})");
  EXPECT_TRUE(answered.starts_with(R"({"state":"idle",)")) << answered;
  EXPECT_TRUE(answered.ends_with(" status=200")) << answered;
  EXPECT_EQ(curl_command(kToken + "x", R"({"command":"status"})"), " status=401");
  EXPECT_EQ(curl_command(kToken, R"({"command":"stop"})"), " status=403");

  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvan::v1_client_service
