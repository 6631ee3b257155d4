#include "v1_data_plane/configuration/configuration_download.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "testing/fixtures/fixture_backend.hpp"
#include "testing/machine/step_faults.hpp"
#include "v1_data_plane/configuration/configuration_fetch.hpp"

namespace quorvan::v1_data_plane {
namespace {

using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRequest;
using quorvan::testing::FixtureResponse;

std::string outcome(const base::Result<std::string>& result) {
  return result.ok() ? "ok:" + std::to_string(result->size()) : result.error().message;
}

DownloadSettings settings_for(const FixtureBackend& backend) {
  DownloadSettings settings;
  settings.backend = {backend.host(), backend.port(), backend.ca_pem()};
  settings.timeout = std::chrono::milliseconds(10'000);
  return settings;
}

base::Result<std::string> download(const DownloadSettings& settings,
                                   backend_client::TransportWrap wrap = {}) {
  return download_approved_configuration(backend_client::Client(settings.backend, std::move(wrap)),
                                         settings.timeout);
}

FixtureResponse body(std::size_t size, bool chunked) {
  FixtureResponse r;
  r.body.assign(size, 'e');
  r.chunked = chunked;
  return r;
}

TEST(ConfigurationDownload, SendsTheFleetRequestAndReturnsTheBody) {
  FixtureBackend backend;
  FixtureRequest seen;
  backend.route("GET", std::string(kApprovedConfigurationPath), [&](const FixtureRequest& r) {
    seen = r;
    FixtureResponse response;
    response.body = "{\"envelope\":1}";
    return response;
  });
  auto got = download(settings_for(backend));
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, "{\"envelope\":1}");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.headers["x-quorvan-gen2-fleet"], "1");
  EXPECT_TRUE(seen.body.empty());
}

TEST(ConfigurationDownload, BoundsStatusesAndRedirects) {
  struct Case {
    const char* name;
    FixtureResponse response;
    std::string expected;
  };
  FixtureResponse declared_over;
  declared_over.declared_length_only = kDownloadBound + 1;
  FixtureResponse redirect;
  redirect.status = 302;
  redirect.headers["location"] = "https://127.0.0.1:1/elsewhere";
  redirect.body = "moved";
  FixtureResponse missing;
  missing.status = 404;
  FixtureResponse broken;
  broken.status = 599;
  FixtureResponse empty;
  const std::vector<Case> cases = {
      {"declared at bound", body(kDownloadBound, false), "ok:8388608"},
      {"declared above bound", declared_over, "configuration download size"},
      {"chunked at bound", body(kDownloadBound, true), "ok:8388608"},
      {"chunked above bound", body(kDownloadBound + 1, true), "configuration download bound"},
      {"redirect handed on", redirect, "ok:5"},
      {"not found", missing, "configuration download status 404"},
      {"server error", broken, "configuration download status 599"},
      {"empty body", empty, "ok:0"},
  };
  for (const auto& c : cases) {
    FixtureBackend backend;
    backend.route("GET", std::string(kApprovedConfigurationPath),
                  [&](const FixtureRequest&) { return c.response; });
    EXPECT_EQ(outcome(download(settings_for(backend))), c.expected) << c.name;
    EXPECT_EQ(backend.requests_served(), 1u) << c.name;
  }
}

TEST(ConfigurationDownload, TimeOutAndUntrustedBackendFail) {
  FixtureBackend backend;
  backend.route("GET", std::string(kApprovedConfigurationPath), [](const FixtureRequest&) {
    FixtureResponse r;
    r.stall = true;
    return r;
  });
  DownloadSettings settings = settings_for(backend);
  settings.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(outcome(download(settings)), "configuration download timed out");

  FixtureBackend other;
  settings = settings_for(other);
  settings.backend.trusted_roots_pem = backend.ca_pem();
  EXPECT_EQ(outcome(download(settings)).rfind("configuration download TLS", 0), 0u);
  EXPECT_EQ(other.requests_served(), 0u);
}

TEST(ConfigurationDownload, EachFailedStepGivesItsRefusal) {
  FixtureBackend backend;
  backend.route("GET", std::string(kApprovedConfigurationPath), [](const FixtureRequest&) {
    FixtureResponse r;
    r.body = std::string(40'000, 'e');  // several reads
    return r;
  });
  using quorvan::testing::StepKind;
  const auto broken = make_error_code(boost::asio::error::connection_reset);
  const std::string reset = broken.message();
  struct Case {
    StepKind kind;
    std::string expected;
  };
  const Case cases[] = {
      {StepKind::connect, "configuration download connect: " + reset},
      {StepKind::handshake, "configuration download TLS: " + reset},
      {StepKind::write, "configuration download transfer: " + reset},
      {StepKind::read, "configuration download transfer: " + reset},
      {StepKind::timer, "configuration download timed out"},
  };
  for (const Case& c : cases) {
    for (std::size_t n = 1;; ++n) {
      auto log = std::make_shared<quorvan::testing::StepLog>();
      auto got =
          download(settings_for(backend), quorvan::testing::fail_step({c.kind, n, broken}, log));
      if (!log->fault_met) {
        // Past the last step of this kind: the download runs through.
        EXPECT_GT(n, 1u);
        EXPECT_EQ(outcome(got), "ok:40000") << static_cast<int>(c.kind) << " n=" << n;
        break;
      }
      EXPECT_EQ(outcome(got), c.expected) << static_cast<int>(c.kind) << " n=" << n;
    }
  }
}

TEST(ConfigurationDownload, FetchDeliversEachBodyAndEndsWithTheChannel) {
  FixtureBackend backend;
  int calls = 0;
  backend.route("GET", std::string(kApprovedConfigurationPath), [&](const FixtureRequest&) {
    FixtureResponse r;
    if (++calls == 2) r.status = 500;  // a failed attempt delivers nothing
    r.body = "edition-" + std::to_string(calls);
    return r;
  });
  DownloadSettings settings = settings_for(backend);
  settings.pause = std::chrono::milliseconds(1);
  std::vector<std::string> delivered;
  boost::asio::io_context io;
  bool ended = false;
  boost::asio::co_spawn(
      io,
      run_configuration_fetch(settings, {},
                              [&](std::vector<std::uint8_t> body) -> boost::asio::awaitable<bool> {
                                delivered.emplace_back(body.begin(), body.end());
                                co_return delivered.size() < 2;  // then closed
                              }),
      [&](std::exception_ptr thrown) { ended = !thrown; });
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(delivered, (std::vector<std::string>{"edition-1", "edition-3"}));
  EXPECT_EQ(calls, 3);
}

TEST(ConfigurationDownload, FetchEndsWhenCancelledInItsPauseOrItsDownload) {
  for (const bool stall : {false, true}) {
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    auto cancel_soon = [&] {
      boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
    };
    FixtureBackend backend;
    backend.route("GET", std::string(kApprovedConfigurationPath), [&](const FixtureRequest&) {
      FixtureResponse r;
      r.stall = stall;
      r.body = "edition";
      if (stall) cancel_soon();  // while the backend holds the download
      return r;
    });
    DownloadSettings settings = settings_for(backend);
    settings.pause = std::chrono::hours(1);
    settings.timeout = std::chrono::milliseconds(600'000);
    int delivered = 0;
    bool ended = false;
    auto deliver = [&](std::vector<std::uint8_t>) -> boost::asio::awaitable<bool> {
      ++delivered;
      cancel_soon();  // the fetch is then in its pause
      co_return true;
    };
    boost::asio::co_spawn(io, run_configuration_fetch(settings, {}, deliver),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&](std::exception_ptr thrown) { ended = !thrown; }));
    io.run();
    EXPECT_TRUE(ended) << stall;
    EXPECT_EQ(delivered, stall ? 0 : 1);
  }
}

}  // namespace
}  // namespace quorvan::v1_data_plane
