#include "route_service_entry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/machine_root.hpp"
#include "testing/fixtures/approved_configuration_fixture.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/fixtures/test_ca.hpp"

namespace quorvan::v1_client_service {
namespace {

struct Outcome {
  int exit_code;
  std::string out;
  std::string err;
};

Outcome run_entry(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/quorvan/QuorvanGen2RouteService.exe");
  std::ostringstream out, err;
  auto result = route_service_entry(args, out);
  int code = finish_route_service_entry(result, err);
  return {code, out.str(), err.str()};
}

constexpr const char* kNoDispatcher =
    "Error: IO error in winapi call\n\nCaused by:\n    The service process could not connect to "
    "the service controller. (os error 1063)\n";

std::string refused(const char* text) {
  return std::string("Error: ") + text + "\n";
}

constexpr const char* kMissingFile = "Error: No such file or directory (os error 2)\n";

constexpr const char* kNoTokenSource =
    "Error: ProgramData missing\n\nCaused by:\n    environment variable not found\n";

const std::string kNoIndexLine = std::string(v1_data_plane::kLocationIndexUnavailableLine) + "\n";

TEST(RouteServiceEntry, ChoosesItsRoadFromTheCommandLine) {
  test::TemporaryMachine machine;  // no dispatcher connection: started from a console
  for (const char* name : {"ZILO_IPC_TOKEN", "ZILO_IPC_TOKEN_FILE", "ProgramData"}) {
    ::unsetenv(name);
  }
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
    std::string out;
  };
  const Case cases[] = {
      {"configuration check without a file",
       {"--check-approved-configuration"},
       refused("exact offline configuration input required"),
       ""},
      {"configuration check with two files",
       {"--check-approved-configuration", "a", "b"},
       refused("exact offline configuration input required"),
       ""},
      {"configuration check with a file",
       {"--check-approved-configuration", "/nonexistent/a.json"},
       kMissingFile,
       ""},
      {"production check with one directory",
       {"--check-production-inputs", "pub"},
       refused("exact public-input and issued-identity directories required"),
       ""},
      {"production check with two missing directories",
       {"--check-production-inputs", "/nonexistent/a", "/nonexistent/b"},
       kMissingFile,
       ""},
      {"public release check without a directory",
       {"--check-public-release-inputs"},
       refused("exact offline public-input directory required"),
       ""},
      {"public release check with a directory",
       {"--check-public-release-inputs", "/nonexistent/pub"},
       kMissingFile,
       ""},
      {"check option in second place",
       {"--verbose", "--check-approved-configuration", "a"},
       kNoDispatcher,
       ""},
      {"check option in second place with --console: the console run wants its token",
       {"--console", "--check-approved-configuration", "a"},
       kNoTokenSource,
       ""},
      {"service option alone, from a console", {"--gen2-service"}, kNoDispatcher, ""},
      {"service option then --console",
       {"--gen2-service", "--console"},
       refused("fixed Gen2 SCM entry only"),
       ""},
      {"--console then service option",
       {"--console", "--gen2-service"},
       refused("fixed Gen2 SCM entry only"),
       ""},
      {"location check then service option",
       {"--check-location-index", "--gen2-service"},
       refused("fixed Gen2 SCM entry only"),
       ""},
      {"service option twice",
       {"--gen2-service", "--gen2-service"},
       refused("fixed Gen2 SCM entry only"),
       ""},
      {"service option in other letter case", {"--Gen2-Service"}, kNoDispatcher, ""},
      {"service option with a value", {"--gen2-service=1"}, kNoDispatcher, ""},
      {"first-position check wins over the service option",
       {"--check-approved-configuration", "--gen2-service"},
       kMissingFile,
       ""},
      {"location check with other arguments",
       {"x", "--check-location-index", "y"},
       refused("No usable embedded destination-location index"),
       kNoIndexLine},
      {"nothing", {}, kNoDispatcher, ""},
  };
  for (const auto& c : cases) {
    auto got = run_entry(c.args);
    EXPECT_EQ(got.exit_code, 1) << c.what;
    EXPECT_EQ(got.err, c.err) << c.what;
    EXPECT_EQ(got.out, c.out) << c.what;
  }
}

TEST(RouteServiceEntry, SuccessPrintsNothingMore) {
  std::ostringstream err;
  EXPECT_EQ(finish_route_service_entry({}, err), 0);
  EXPECT_TRUE(err.str().empty());
}

// The three checks on real inputs, signed with a key made at test time.
class OfflineCheckRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string permit(32, '\x5a');
    signer_.authority().service_ca_sha256 = platform::sha256(ca_.certificate_pem());
    signer_.authority().permit_sha256 = platform::sha256(permit);
    authority_text_ = signer_.authority_json();
    dir_.put("public/gen2-service-ca.pem", ca_.certificate_pem());
    dir_.put("public/gen2-permit.pub", permit);
    dir_.put("public/approved-configuration.json",
             signer_.envelope(quorvan::testing::PayloadShape{}));
    auto identity = ca_.issue("service", {}, {"service.quorvan.test"});
    dir_.put("identity/gen2-service-cert.pem", identity.certificate_pem);
    dir_.put("identity/gen2-service-key.pem", identity.private_key_pem);
  }
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/quorvan/QuorvanGen2RouteService.exe");
    std::ostringstream out, err;
    v1_data_plane::OfflineCheckContext checks{
        authority_text_, [] { return base::Result<std::uint64_t>(quorvan::testing::kNow); }, &out};
    auto result = route_service_entry(args, checks);
    int code = finish_route_service_entry(result, err);
    return {code, out.str(), err.str()};
  }
  std::string path(const char* name) const { return (dir_.path() / name).string(); }

  quorvan::testing::Signer signer_;
  quorvan::testing::TestCertificateAuthority ca_;
  quorvan::testing::TemporaryDirectory dir_;
  std::string authority_text_;
};

TEST_F(OfflineCheckRoads, EachCheckPrintsItsOneLine) {
  const std::string file = path("public/approved-configuration.json");
  const std::string digest =
      base::hex_encode(platform::sha256(signer_.payload(quorvan::testing::PayloadShape{})));
  struct Case {
    std::vector<std::string> args;
    std::string line_start;
  };
  const Case cases[] = {
      {{"--check-approved-configuration", file},
       "approved configuration authentication/schema PASS sequence=5 games=1 mappings=1 digest=" +
           digest + "\n"},
      {{"--check-public-release-inputs", path("public")},
       R"({"baseline":"0123456789abcdef0123456789abcdef","dual_family_games":0,)"},
      {{"--check-production-inputs", path("public"), path("identity")},
       R"({"baseline":"0123456789abcdef0123456789abcdef","expires_at":)"},
  };
  for (const auto& c : cases) {
    auto got = run(c.args);
    EXPECT_EQ(got.exit_code, 0) << c.args[0] << ": " << got.err;
    EXPECT_EQ(got.err, "") << c.args[0];
    EXPECT_EQ(got.out.rfind(c.line_start, 0), 0u) << got.out;
    EXPECT_EQ(got.out.find('\n'), got.out.size() - 1) << got.out;
  }
  EXPECT_NE(run(cases[1].args).out.find(R"("schema":"quorvan-gen2-public-release-preflight/1")"),
            std::string::npos);
  EXPECT_NE(run(cases[2].args).out.find(R"("schema":"quorvan-gen2-production-preflight/1")"),
            std::string::npos);
}

TEST_F(OfflineCheckRoads, CheckFailuresPassThroughAndPrintNothing) {
  dir_.put("public/gen2-permit.pub", "");
  for (auto args :
       {std::vector<std::string>{"--check-public-release-inputs", path("public")},
        std::vector<std::string>{"--check-production-inputs", path("public"), path("identity")}}) {
    auto got = run(args);
    EXPECT_EQ(got.exit_code, 1) << args[0];
    EXPECT_EQ(got.out, "") << args[0];
    EXPECT_EQ(got.err, "Error: production input size: gen2-permit.pub\n") << args[0];
  }
  // The production anchor does not accept the test key.
  auto production =
      run_entry({"--check-approved-configuration", path("public/approved-configuration.json")});
  EXPECT_EQ(production.exit_code, 1);
  EXPECT_EQ(production.out, "");
  EXPECT_EQ(production.err, "Error: configuration signer\n");
}

const LocationIndexState& usable_index() {
  static const LocationIndexState state{
      std::make_shared<const v1_data_plane::DestinationLocationIndex>(), "index release 7, usable"};
  return state;
}

TEST(LocationIndexCheck, WritesReportThenTimingAndMemory) {
  test::TemporaryMachine machine;
  std::ostringstream out;
  ASSERT_TRUE(run_location_index_check(usable_index, out).ok());
  std::istringstream lines(out.str());
  std::string report, timing, extra;
  std::getline(lines, report);
  std::getline(lines, timing);
  EXPECT_FALSE(std::getline(lines, extra));
  EXPECT_EQ(report, "index release 7, usable");
  EXPECT_EQ(timing.rfind("load and validation: ", 0), 0u) << timing;
  EXPECT_NE(timing.find("; working set "), std::string::npos) << timing;
  EXPECT_NE(timing.find(" MiB, peak working set "), std::string::npos) << timing;

  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "GetProcessMemoryInfo", 5).ok());
  std::ostringstream faulted;
  ASSERT_TRUE(run_location_index_check(usable_index, faulted).ok());
  EXPECT_NE(faulted.str().find("; memory counters unavailable\n"), std::string::npos);
}

TEST(LocationIndexCheck, FormatsElapsedTime) {
  const std::pair<long long, const char*> cases[] = {
      {84207130, "84.20713ms"},
      {0, "0ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {2000000000, "2s"},
      {1000000001, "1.000000001s"},
      {61000000000, "61s"},
  };
  for (auto [ns, want] : cases) {
    EXPECT_EQ(format_elapsed(std::chrono::nanoseconds(ns)), want) << ns;
  }
}

TEST(LocationIndexCheck, FormatsMemoryCounters) {
  platform::ProcessMemoryCountersEx counters;
  counters.working_set_size = 12 * 1048576 + 1048576 * 3 / 10;
  counters.peak_working_set_size = 20 * 1048576;
  counters.private_usage = 1048576 * 5 / 8;
  EXPECT_EQ(format_memory_text(counters),
            "working set 12.3 MiB, peak working set 20.0 MiB, private 0.6 MiB");
  EXPECT_EQ(format_memory_text(base::fail(platform::Win32Error{5})), "memory counters unavailable");
}

}  // namespace
}  // namespace quorvan::v1_client_service

namespace quorvan::v1_client_service {
namespace {

TEST(RouteServiceProgram, FromAConsoleExitsWithTheEntryResult) {
  test::TemporaryMachine machine;
  struct Case {
    const char* args;
    int exit_code;
    const char* out;
    std::string err;
  };
  const Case cases[] = {
      {"--gen2-service", 1, "", kNoDispatcher},
      {"--check-location-index", 1, kNoIndexLine.c_str(),
       refused("No usable embedded destination-location index")},
      {"--check-approved-configuration /nonexistent/a.json", 1, "", kMissingFile},
      {"--check-approved-configuration", 1, "",
       refused("exact offline configuration input required")},
  };
  for (const auto& c : cases) {
    auto out = machine.root() / "out";
    auto err = machine.root() / "err";
    std::string command = std::string(QUORVAN_ROUTE_SERVICE) + " " + c.args + " >" + out.string() +
                          " 2>" + err.string();
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << c.args;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.args;
    auto slurp = [](const std::filesystem::path& p) {
      std::ifstream in(p);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    EXPECT_EQ(slurp(out), c.out) << c.args;
    EXPECT_EQ(slurp(err), c.err) << c.args;
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
