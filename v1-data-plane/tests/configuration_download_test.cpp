#include "v1_data_plane/configuration_download.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fixture_backend.hpp"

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
  settings.host = backend.host();
  settings.port = backend.port();
  settings.trusted_roots_pem = backend.ca_pem();
  settings.timeout = std::chrono::milliseconds(10'000);
  return settings;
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
  auto got = download_approved_configuration(settings_for(backend));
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
    EXPECT_EQ(outcome(download_approved_configuration(settings_for(backend))), c.expected)
        << c.name;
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
  EXPECT_EQ(outcome(download_approved_configuration(settings)), "configuration download timed out");

  FixtureBackend other;
  settings = settings_for(other);
  settings.trusted_roots_pem = backend.ca_pem();
  EXPECT_EQ(
      outcome(download_approved_configuration(settings)).rfind("configuration download TLS", 0),
      0u);
  EXPECT_EQ(other.requests_served(), 0u);
}

TEST(ConfigurationDownload, TaskHandsEachBodyOnAndEndsWithTheChannel) {
  FixtureBackend backend;
  int calls = 0;
  backend.route("GET", std::string(kApprovedConfigurationPath), [&](const FixtureRequest&) {
    FixtureResponse r;
    if (++calls == 2) r.status = 500;  // a failed attempt sends nothing
    r.body = "edition-" + std::to_string(calls);
    return r;
  });
  DownloadSettings settings = settings_for(backend);
  settings.pause = std::chrono::milliseconds(1);
  ConfigurationChannel channel(1);
  std::thread task([&] { run_configuration_fetch(settings, channel); });
  EXPECT_EQ(channel.receive(), "edition-1");
  EXPECT_EQ(channel.receive(), "edition-3");
  channel.close();
  task.join();
  EXPECT_FALSE(channel.send("late"));
}

}  // namespace
}  // namespace quorvan::v1_data_plane
