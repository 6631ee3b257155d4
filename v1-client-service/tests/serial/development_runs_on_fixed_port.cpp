// The development runs on their fixed address 127.0.0.1:47661; one test at a time holds it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <future>
#include <map>
#include <thread>

#include "v1_client_service/v1_development_runs.hpp"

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

}  // namespace
}  // namespace quorvan::v1_client_service
