// The installed Gen2 boundary a client-only update holds: "gen2-boundary.json" against the signed
// release, every boundary file found, opened and hashed where the installation keeps it, the
// three Gen2 services checked against it, and the held files proved unchanged afterwards.

#include "quorvan_update/gen2_boundary.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/processes/process_identity.hpp"
#include "platform/processes/process_snapshot.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "support/installed_boundary.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;
namespace svc = platform::service;

// Builds one file entry as JSON text. `bytes` is a string put in without quotes, so a case can
// pass `7.5` or `-7`, which an integer parameter could not carry. `path` must already be escaped
// for JSON: four backslashes in a C++ literal become two in the text and one after parsing.
std::string entry(std::string role, std::string path, std::string bytes = "7",
                  std::string sha = std::string(64, 'a')) {
  return "{\"role\":\"" + role + "\",\"path\":\"" + path + "\",\"bytes\":" + bytes +
         ",\"sha256\":\"" + sha + "\"}";
}

// A manifest of six entries in role order, each entry open to an edit.
std::string manifest(const std::vector<std::string>& edited = {}, std::string head = {}) {
  // The index is how a case addresses an entry: 0 is the route service, 4 the catalog, 5 the
  // installed driver. Entries 2 and 5 share the default size and digest on purpose, since the
  // package's driver and the installed one have to agree.
  std::vector<std::string> files = {
      entry("route_service", "Gen2\\\\Boundary\\\\QuorvanGen2RouteService.exe"),
      entry("recovery", "Gen2\\\\Boundary\\\\QuorvanRecovery.exe"),
      entry("driver_sys", "Gen2\\\\Boundary\\\\QuorvanWfpV1Gen2.sys"),
      entry("driver_inf", "Gen2\\\\Boundary\\\\QuorvanWfpV1Gen2.inf"),
      entry("driver_cat", "Gen2\\\\Boundary\\\\QuorvanWfpV1Gen2.cat"),
      entry("installed_driver", "@installed-driver"),
  };
  // An empty string leaves the default entry in place, so five empty strings followed by an entry
  // edit the installed driver alone.
  for (std::size_t i = 0; i < edited.size() && i < files.size(); ++i) {
    if (!edited[i].empty()) files[i] = edited[i];
  }
  // Edits past the sixth are appended rather than replacing anything: a list of seven strings
  // yields seven entries, which is how the wrong count is made.
  for (std::size_t i = files.size(); i < edited.size(); ++i) files.push_back(edited[i]);
  // The head is replaced as a whole, without braces. A case that passes one has to write out the
  // three fields itself, which also lets it repeat a field or add an unknown one.
  if (head.empty()) head = R"("schema":1,"abi":5,"baseline_id":"00112233445566778899aabbccddeeff")";
  std::string out = "{" + head + ",\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) out += (i ? "," : "") + files[i];
  return out + "]}";
}

// Feeds the verifier manifests that mostly differ from a good one in a single point, so the
// message shows which rule refused. The later parts cover what the JSON reader refuses, the check
// against the signed release, and the resolving of paths from the update folder.
TEST(Gen2BoundaryManifest, EachRuleHasItsOwnRefusal) {
  const std::string route = "Gen2\\\\Boundary\\\\QuorvanGen2RouteService.exe";
  // The limits are probed one past the edge: 262'145 is 256 * 1024 + 1 and 268435457 is 256 * 1024
  // * 1024 + 1. The second recovery entry and the unknown role take the catalog's place at index
  // 4, so the count stays six and the role rule answers instead of the count rule.
  const struct {
    std::string what;
    std::string bytes;
    std::string result;
  } cases[] = {
      {"the installation's own", manifest(), "ok"},
      {"written as arrays of the fields",
       R"([1,5,"00112233445566778899aabbccddeeff",[)" +
           std::string(R"(["route_service","Gen2\\Boundary\\QuorvanGen2RouteService.exe",7,")") +
           std::string(64, 'a') + R"("]]])",
       "complete exact Gen2 boundary required"},
      {"empty", "", "Gen2 baseline size"},
      {"one byte over the install record's bound", std::string(262'145, ' '), "Gen2 baseline size"},
      {"schema 2", manifest({}, R"("schema":2,"abi":5,"baseline_id":"00112233445566778899aabbccddeeff")"),
       "Gen2 boundary ABI/schema"},
      {"another ABI", manifest({}, R"("schema":1,"abi":4,"baseline_id":"00112233445566778899aabbccddeeff")"),
       "Gen2 boundary ABI/schema"},
      {"upper-case baseline identity",
       manifest({}, R"("schema":1,"abi":5,"baseline_id":"00112233445566778899AABBCCDDEEFF")"),
       "Gen2 release baseline identity"},
      {"zero baseline identity",
       manifest({}, R"("schema":1,"abi":5,"baseline_id":"00000000000000000000000000000000")"),
       "Gen2 release baseline identity"},
      {"seven entries", manifest({"", "", "", "", "", "", entry("recovery", "x")}),
       "complete exact Gen2 boundary required"},
      {"two recovery entries",
       manifest({"", "", "", "", entry("recovery", "Gen2\\\\Boundary\\\\QuorvanRecovery.exe")}),
       "Gen2 boundary role ambiguity"},
      {"an unknown role", manifest({"", "", "", "", entry("driver_pdb", "x")}),
       "Gen2 boundary role ambiguity"},
      {"an empty file", manifest({entry("route_service", route, "0")}), "Gen2 boundary file size"},
      {"a file over 256 MiB", manifest({entry("route_service", route, "268435457")}),
       "Gen2 boundary file size"},
      {"an upper-case digest",
       manifest({entry("route_service", route, "7", "A" + std::string(63, 'a'))}),
       "Gen2 boundary file hash"},
      {"a zero digest", manifest({entry("route_service", route, "7", std::string(64, '0'))}),
       "Gen2 boundary file hash"},
      {"a path in other case",
       manifest({entry("route_service", "Gen2\\\\boundary\\\\QuorvanGen2RouteService.exe")}),
       "exact logical boundary path required"},
      {"a driver store image other than the package's",
       manifest({"", "", "", "", "", entry("installed_driver", "@installed-driver", "8")}),
       "installed SYS differs from package SYS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The release is given the digest of the case's own bytes. Without that, an edited manifest
    // would be refused for differing from the signed release, and the rule under test would not be
    // reached.
    auto verified = verify_boundary_manifest(c.bytes, ClientOnly{5, sha256_hex(c.bytes)});
    // Success is mapped to "ok", so one column of the table covers accepted and refused manifests
    // alike.
    EXPECT_EQ(verified.ok() ? "ok" : verified.error().message, c.result);
  }

  // The reader refuses what the record does not have, a field twice, and numbers that are not
  // whole and unsigned; the release's own entry is checked first, and one blank more is another
  // baseline.
  for (const std::string& refused :
       {manifest({}, R"("schema":1,"abi":5,"baseline_id":"00112233445566778899aabbccddeeff","x":1)"),
        manifest({}, R"("schema":1,"schema":1,"abi":5,"baseline_id":"00112233445566778899aabbccddeeff")"),
        manifest({entry("route_service", route, "7.5")}),
        manifest({entry("route_service", route, "-7")})}) {
    SCOPED_TRACE(refused);
    auto verified = verify_boundary_manifest(refused, ClientOnly{5, sha256_hex(refused)});
    ASSERT_FALSE(verified.ok());
    // The verifier must hand on the reader's own message. Comparing with a direct parse of the
    // same text keeps the test free of the reader's wording.
    EXPECT_EQ(verified.error().message, parse_boundary_json(refused).error().message);
  }
  const std::string good = manifest();
  // The digest matches and the manifest itself says ABI 5, so the release's ABI 4 is the one thing
  // left to refuse.
  EXPECT_EQ(verify_boundary_manifest(good, ClientOnly{4, sha256_hex(good)}).error().message,
            "unsupported Gen2 client ABI");
  // A trailing blank leaves the JSON meaning the same, yet the digest was taken without it: the
  // baseline is compared by its bytes, not by its parsed content.
  EXPECT_EQ(verify_boundary_manifest(good + " ", ClientOnly{5, sha256_hex(good)}).error().message,
            "Gen2 baseline differs from signed release");

  // The package files lie under the product folder, which only an Updates folder names.
  const Boundary boundary = parse_boundary_json(good).value();
  EXPECT_EQ(resolve_boundary_paths("/m/ProgramData/Quorvan/Updated", boundary).error().message,
            "Gen2 update directory identity");
  // The folder name is right here, but a bare relative `Updates` has no parent path to serve as
  // the product folder, hence a different refusal from the one above.
  EXPECT_EQ(resolve_boundary_paths("Updates", boundary).error().message, "Gen2 product root");
}

// The table fixes how strict the match is. The program must be quoted and is compared without
// regard to case, while the option is compared exactly, after a single space and with nothing
// behind it. The role decides which option is due, so the route service with Recovery's option
// fails, and so does Recovery's correct command when the role is `driver_sys`.
TEST(Gen2ServiceCommand, OnlyTheQuotedProgramAndItsOneOption) {
  const fs::path route = "/m/ProgramData/Quorvan/Gen2/Boundary/QuorvanGen2RouteService.exe";
  const fs::path recovery = "/m/ProgramData/Quorvan/Gen2/Boundary/QuorvanRecovery.exe";
  const struct {
    std::string command;
    const fs::path& path;
    std::string role;
    bool matches;
  } cases[] = {
      {"\"" + route.string() + "\" --gen2-service", route, "route_service", true},
      {"\"/M/programdata/QUORVAN/Gen2/Boundary/QuorvanGen2RouteService.EXE\" --gen2-service", route,
       "route_service", true},
      {"\"" + route.string() + "\" --GEN2-SERVICE", route, "route_service", false},
      {"\"" + route.string() + "\"  --gen2-service", route, "route_service", false},
      {"\"" + route.string() + "\" --gen2-service --debug", route, "route_service", false},
      {route.string() + " --gen2-service", route, "route_service", false},
      {"\"" + route.string() + "\" --recovery-service", route, "route_service", false},
      {"\"" + recovery.string() + "\" --recovery-service", recovery, "recovery", true},
      {"\"" + recovery.string() + "\" --recovery-service", recovery, "driver_sys", false},
      {" --gen2-service", route, "route_service", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(service_command_matches_role(c.command, c.path, c.role), c.matches);
  }
}

// Gives each test a freshly laid installation on its own temporary machine, so edits to files and
// services do not reach the next test. If laying it fails, the fatal failure in `SetUp` keeps the
// test body from running.
class HeldGen2Boundary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(installed_.lay(machine_.root())); }

  // Runs the two steps in order and returns the first refusal, or "ok". The services are looked at
  // once the files have been held, so a file refusal hides a service one. Every call takes a new
  // hold and drops it on return, which lets the tests edit the installation between calls.
  std::string held() {
    auto boundary = hold_installed_boundary(installed_.updates(), installed_.release());
    if (!boundary.ok()) return boundary.error().message;
    auto services = snapshot_gen2_service_roles(boundary->boundary, boundary->paths);
    return services.ok() ? "ok" : services.error().message;
  }

  ::quorvan::test::TemporaryMachine machine_;
  // Declared after `machine_`, so it is destroyed first, while the machine it was laid on still
  // exists.
  test::InstalledBoundary installed_;
};

// Follows one hold from the resolved paths through the service snapshot to the revalidation, then
// restarts the route service to see that the snapshot tells the two runs apart.
TEST_F(HeldGen2Boundary, EveryFileIsHeldWhereTheInstallationKeepsItAndTheServicesRunThem) {
  auto boundary = hold_installed_boundary(installed_.updates(), installed_.release());
  ASSERT_TRUE(boundary.ok()) << boundary.error().message;
  // The paths come in the order of the manifest's entries. The sixth, `@installed-driver`, is no
  // path below the product folder but resolves to the driver's image in its driver store package.
  EXPECT_EQ(boundary->paths,
            (std::vector<fs::path>{installed_.boundary() / "QuorvanGen2RouteService.exe",
                                   installed_.boundary() / "QuorvanRecovery.exe",
                                   installed_.boundary() / "QuorvanWfpV1Gen2.sys",
                                   installed_.boundary() / "QuorvanWfpV1Gen2.inf",
                                   installed_.boundary() / "QuorvanWfpV1Gen2.cat",
                                   installed_.package() / "QuorvanWfpV1Gen2.sys"}));
  EXPECT_EQ(boundary->files.size(), 6u);
  auto services = snapshot_gen2_service_roles(boundary->boundary, boundary->paths);
  ASSERT_TRUE(services.ok()) << services.error().message;
  ASSERT_EQ(services->size(), 3u);
  const auto route = installed_.services().query_service_status(migration::kRouteServiceName);
  ASSERT_TRUE(route.ok());
  // A service's string joins its name, quoted command, configuration numbers, state and process id
  // with colons. The process id is what ties the snapshot to this one run of the service.
  EXPECT_EQ((*services)[0], std::string(migration::kRouteServiceName) + ":\"" +
                                (installed_.boundary() / "QuorvanGen2RouteService.exe").string() +
                                "\" --gen2-service:16:2:4:" + std::to_string(route->process_id));
  EXPECT_EQ((*services)[1].rfind(std::string(migration::kRecoveryServiceName) + ":", 0), 0u);
  // Recovery has to be idle, so its state is 1 where the route service and the driver show 4, and
  // `none` stands in place of a process id.
  EXPECT_TRUE((*services)[1].ends_with(":1:none")) << (*services)[1];
  EXPECT_TRUE((*services)[2].ends_with(":1:3:4:none")) << (*services)[2];
  // With nothing touched since the hold, revalidation passes; the refusals in the last test are
  // measured against this.
  EXPECT_TRUE(revalidate_held_boundary(boundary.value()).ok());

  // A restarted route service is another identity. A service that reported stopped may still be
  // ending its process, and the manager refuses a start (1056) until it has: the start follows
  // the old process's end. Here it always is, for 300 ms.
  std::ofstream(machine_.root() / "test-service.linger-after-stop") << 300;
  // Opened before the stop, while the process is sure to be there to open; the wait further down
  // needs this handle to see that process end.
  auto old_process = platform::ProcessHandle::open(route->process_id);
  ASSERT_TRUE(old_process.ok());
  ASSERT_TRUE(installed_.services().stop_service(migration::kRouteServiceName).ok());
  ASSERT_TRUE(installed_.services()
                  .wait_for_state(migration::kRouteServiceName, svc::kStopped,
                                  std::chrono::seconds(30))
                  .ok());
  // The files are still in order, so the refusal comes from the service step. The reported state
  // is enough for it, even while the old process lingers.
  EXPECT_EQ(held(), "Gen2 route/driver must be running and Recovery idle before client-only update");
  ASSERT_TRUE(platform::wait_for_process_end(old_process.value(), std::chrono::seconds(30)))
      << "the stopped route service's process did not end";
  ASSERT_TRUE(installed_.services().start_service(migration::kRouteServiceName).ok());
  ASSERT_TRUE(installed_.services()
                  .wait_for_state(migration::kRouteServiceName, svc::kRunning,
                                  std::chrono::seconds(30))
                  .ok());
  auto again = snapshot_gen2_service_roles(boundary->boundary, boundary->paths);
  ASSERT_TRUE(again.ok()) << again.error().message;
  // Name, command and configuration are as before, so it is the new process id in the route
  // service's string that makes the snapshots differ.
  EXPECT_NE(again.value(), services.value());
}

TEST_F(HeldGen2Boundary, WhatTheInstallationDoesNotHoldEndsTheUpdateBeforeAnythingStarts) {
  // Each case edits the installation, expects its refusal, and is undone.
  auto& services = installed_.services();
  // Reads the current configuration, edits a copy and writes it back whole, so fields the edit
  // does not name keep their values.
  const auto reconfigure = [&services](std::string_view name, auto edit) {
    auto config = services.query_service_config(name);
    ASSERT_TRUE(config.ok());
    platform::ServiceConfig changed = config.value();
    edit(changed);
    ASSERT_TRUE(services.change_service_config(name, changed).ok());
  };
  const fs::path inf = installed_.boundary() / "QuorvanWfpV1Gen2.inf";

  // One letter is changed and the length stays ten bytes, so a comparison of sizes would miss it
  // and the digest has to find it.
  test::InstalledBoundary::put(inf, "[Versiom]\n");
  EXPECT_EQ(held(), "installed Gen2 boundary drift");
  test::InstalledBoundary::put(inf, "[Version]\n");
  // Shows that the undo was complete; otherwise a later case could be refused for this file
  // instead of for its own edit.
  EXPECT_EQ(held(), "ok");

  reconfigure(migration::kRouteServiceName,
              [](platform::ServiceConfig& c) { c.service_identity = "NT AUTHORITY\\LocalService"; });
  EXPECT_EQ(held(), "Gen2 SCM account mismatch");
  // Puts the account back in the same edit that adds the extra argument, leaving the command as
  // the one thing wrong.
  reconfigure(migration::kRouteServiceName, [](platform::ServiceConfig& c) {
    c.service_identity = "LocalSystem";
    c.arguments = {"--gen2-service", "--verbose"};
  });
  EXPECT_EQ(held(), "Gen2 SCM exact role command mismatch");
  reconfigure(migration::kRouteServiceName,
              [](platform::ServiceConfig& c) { c.arguments = {"--gen2-service"}; });
  reconfigure(migration::kRecoveryServiceName,
              [](platform::ServiceConfig& c) { c.service_type = svc::kKernelDriver; });
  EXPECT_EQ(held(), "Gen2 SCM role type mismatch");
  reconfigure(migration::kRecoveryServiceName,
              [](platform::ServiceConfig& c) { c.service_type = svc::kWin32OwnProcess; });

  // The driver from the system's drivers folder rather than its driver store package.
  const fs::path drivers = machine_.root() / "Windows" / "System32" / "drivers";
  // The copy has the same bytes as the package's image, so the refusal below is about where the
  // driver lies and not about what it contains.
  fs::create_directories(drivers);
  fs::copy_file(installed_.package() / "QuorvanWfpV1Gen2.sys", drivers / "QuorvanWfpV1Gen2.sys");
  reconfigure(migration::kDriverServiceName, [&drivers](platform::ServiceConfig& c) {
    c.binary_path = (drivers / "QuorvanWfpV1Gen2.sys").string();
  });
  EXPECT_EQ(held(), "installed DriverStore path refused: Untrusted");
  // Points back into the package, but with the file name in upper case: this both undoes the last
  // case and shows that the driver's path is matched without regard to case.
  reconfigure(migration::kDriverServiceName, [this](platform::ServiceConfig& c) {
    c.binary_path = (installed_.package() / "QUORVANWFPV1GEN2.SYS").string();
  });
  EXPECT_EQ(held(), "ok");

  // One byte over 256 KiB. The refusal is worded differently from the verifier's "Gen2 baseline
  // size", so the bound is already applied when the file is read, before its content is verified.
  test::InstalledBoundary::put(installed_.updates() / "gen2-boundary.json",
                               std::string(262'145, ' '));
  EXPECT_EQ(held(), "boundary manifest bound");
  // An empty file is likewise stopped while it is being read, ahead of the verifier's own size
  // rule.
  test::InstalledBoundary::put(installed_.updates() / "gen2-boundary.json", "");
  EXPECT_EQ(held(), "protected Gen2 update input refused: Evidence");
  fs::remove(installed_.updates() / "gen2-boundary.json");
  // Searched for as a part, because the message holds more than this text. The manifest is not put
  // back, as no case follows.
  EXPECT_NE(held().find("No such file"), std::string::npos) << held();
}

TEST_F(HeldGen2Boundary, AHeldFileChangedMeanwhileIsFoundAfterwards) {
  const fs::path route = installed_.boundary() / "QuorvanGen2RouteService.exe";
  // The manifest is held as well, although it is not among the six boundary files, so it gets the
  // same treatment as one of them.
  const fs::path manifest = installed_.updates() / "gen2-boundary.json";
  // A file of the same bytes put under a held file's name (or the manifest's) while the held
  // one lives on under another.
  for (const fs::path& replaced : {route, manifest}) {
    SCOPED_TRACE(replaced.filename().string());
    auto boundary = hold_installed_boundary(installed_.updates(), installed_.release());
    ASSERT_TRUE(boundary.ok()) << boundary.error().message;
    fs::path aside = replaced;
    aside += ".held";
    // The rename moves the held file itself to the other name, and the copy then creates a new
    // file under the old one. The bytes are equal, so a digest alone could not tell them apart; it
    // takes the file's identity.
    fs::rename(replaced, aside);
    fs::copy_file(aside, replaced);
    // The result is kept and checked after the files are back in place, so a failing assertion
    // does not leave the installation altered.
    auto after = revalidate_held_boundary(boundary.value());
    fs::remove(replaced);
    fs::rename(aside, replaced);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message, "protected Gen2 update input refused: Binding");
    // With the held file under its own name again, the same hold passes: a refusal reflects the
    // state at the time of the call and does not stick to the hold.
    EXPECT_TRUE(revalidate_held_boundary(boundary.value()).ok());
  }
  auto boundary = hold_installed_boundary(installed_.updates(), installed_.release());
  ASSERT_TRUE(boundary.ok()) << boundary.error().message;
  // Another access list on a held file, as a program with the right to it could set.
  test::InstalledBoundary::describe(installed_.boundary() / "QuorvanWfpV1Gen2.cat",
                                    "O:SYD:P(A;;FA;;;SY)(A;;FA;;;WD)");
  // Name, bytes and file are unchanged here. What differs is the descriptor, which now gives
  // everyone full access, so revalidation has to compare that too.
  auto after = revalidate_held_boundary(boundary.value());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message, "protected Gen2 update input refused: Binding");
}

}  // namespace
}  // namespace quorvan::quorvan_update
