#include "v1_client_service/route_service_entry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/machine_root.hpp"
#include "testing/temporary_machine.hpp"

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

std::string unavailable(const char* check) {
  return std::string("Error: offline check not available in this build\n\nCaused by:\n    ") +
         check + " not available in this build\n";
}

TEST(RouteServiceEntry, ChoosesItsRoadFromTheCommandLine) {
  test::TemporaryMachine machine;  // no dispatcher connection: started from a console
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
       {"--check-approved-configuration", "a.json"},
       unavailable("approved configuration check"),
       ""},
      {"production check with one directory",
       {"--check-production-inputs", "pub"},
       refused("exact public-input and issued-identity directories required"),
       ""},
      {"production check with two missing directories",
       {"--check-production-inputs", "/nonexistent/a", "/nonexistent/b"},
       unavailable("production input check"),
       ""},
      {"public release check without a directory",
       {"--check-public-release-inputs"},
       refused("exact offline public-input directory required"),
       ""},
      {"public release check with a directory",
       {"--check-public-release-inputs", "pub"},
       unavailable("public release input check"),
       ""},
      {"check option in second place",
       {"--verbose", "--check-approved-configuration", "a"},
       kNoDispatcher,
       ""},
      {"check option in second place with --console",
       {"--console", "--check-approved-configuration", "a"},
       refused("first-generation development service not available in this build"),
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
       unavailable("approved configuration check"),
       ""},
      {"location check with other arguments",
       {"x", "--check-location-index", "y"},
       refused("No usable embedded destination-location index"),
       "unavailable: no release-pinned index\n"},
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

const LocationIndexState& usable_index() {
  static const LocationIndexState state{true, "index release 7, usable"};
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
      {"--check-location-index", 1, "unavailable: no release-pinned index\n",
       refused("No usable embedded destination-location index")},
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
