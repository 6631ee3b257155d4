/*
 * Runs the driver inside a model kernel and checks who may load, open, use and unload it. The
 * fixture lays down a boot witness, loads the driver and starts processes whose tokens decide
 * their role. A test then opens the device, sends requests through control() and releases the
 * handle with cleanup followed by close. The kernel object is shared by all these steps and also
 * supplies the faults, the clock and the debug lines that the unload tests depend on. The load
 * tests build a new machine and kernel for each case instead.
 */
#include "driver/driver_entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "admission_coordinator.hpp"
#include "admission_namespace.hpp"
#include "base/little_endian.hpp"
#include "driver/boot_witness.hpp"
#include "driver/native_codes.hpp"
#include "platform/model/registry.hpp"
#include "testing/rigs/driver_rig.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::driver {
namespace {

namespace kernel = platform::kernel;
namespace rig = testing::driver_rig;
using namespace status;

constexpr const char* kRouteSid = "S-1-5-80-1-2-3-4-5";
constexpr const char* kRecoverySid = "S-1-5-80-6-7-8-9-10";
constexpr kernel::ProcessId kRoute = 100;
// Has the same image and token as kRoute, so a test that uses both differs in nothing but the
// process.
constexpr kernel::ProcessId kSecondRoute = 101;
constexpr kernel::ProcessId kRecovery = 200;
constexpr kernel::ProcessId kGame = 300;

DriverSettings settings() {
  return {kRouteSid, kRecoverySid, {}};
}

// Builds a token the driver accepts: LocalSystem, session 0, and the service SID both as a group
// and in the restricted list. The attribute 0x4 marks a group as enabled.
kernel::Token service_token(const std::string& sid) {
  return {kernel::kLocalSystemSid, 0, {{sid, 0x4}}, {sid}};
}

struct Outcome {
  std::uint32_t status = 0;
  std::vector<std::uint8_t> output;
};

class DriverFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    // The witness has to be there before the load, which otherwise fails with
    // STATUS_DEVICE_NOT_READY.
    ASSERT_TRUE(rig::lay_boot_witness(Id16{9, 9, 9}));
    ASSERT_EQ(Driver::load(kernel_, settings(), driver_), STATUS_SUCCESS);
    kernel_.processes.start({kRoute, "/svc/route", service_token(kRouteSid)});
    kernel_.processes.start({kSecondRoute, "/svc/route", service_token(kRouteSid)});
    kernel_.processes.start({kRecovery, "/svc/recovery", service_token(kRecoverySid)});
    kernel_.processes.start({kGame, "/games/game", {"S-1-5-21-7-1001", 1, {}, {}}});
  }
  kernel::IoManager::Opened open(kernel::ProcessId pid) {
    return kernel_.io.open(std::string(kDeviceLinkName), {pid});
  }
  // Cleanup comes before close, as the platform does it when the last handle goes. One test calls
  // the two separately to look at the state between them.
  void cleanup_and_close(kernel::FileId file, kernel::ProcessId pid) {
    kernel_.io.cleanup(file, {pid});
    kernel_.io.close(file, {pid});
  }
  // Expects the request to complete within the call, because the callback refers to a local. If it
  // does not, the test fails and the status returned is 0xFFFFFFFF, which matches none of the
  // expected ones.
  Outcome control(kernel::FileId file, kernel::ProcessId pid, std::uint32_t code,
                  std::vector<std::uint8_t> input, std::uint32_t output) {
    std::optional<Outcome> got;
    kernel_.io.device_control(file, {pid}, code, input, output,
                              [&](const kernel::Completion& c) { got = {c.status, c.output}; });
    EXPECT_TRUE(got.has_value());
    return got.value_or(Outcome{0xFFFFFFFF, {}});
  }

  // The order matters for destruction: the driver goes first, then the kernel it was loaded into,
  // then the machine.
  test::TemporaryMachine machine_;
  kernel::Kernel kernel_;
  std::unique_ptr<Driver> driver_;
};

TEST_F(DriverFrame, OpenAdmitsOnlyTheTwoServicesAndOneHandle) {
  EXPECT_EQ(open(kGame).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(kernel_.io.open(std::string(kDeviceLinkName), {kRoute, false, false}).status,
            STATUS_ACCESS_DENIED);  // from kernel mode
  EXPECT_EQ(kernel_.io.open(std::string(kDeviceLinkName), {kRoute, true, true}).status,
            STATUS_ACCESS_DENIED);  // impersonating
  // The refused opens above did not use up the single place. Once it is taken, even the owner's
  // own process gets a sharing violation and not a second handle.
  auto owner = open(kRoute);
  ASSERT_EQ(owner.status, STATUS_SUCCESS);
  EXPECT_EQ(open(kRoute).status, STATUS_SHARING_VIOLATION);
  EXPECT_EQ(open(kRecovery).status, STATUS_SHARING_VIOLATION);
}

// A service process's token must be LocalSystem in session 0 with exactly one enabled
// per-service SID, which must also be restricted.
TEST_F(DriverFrame, TokenShapeDecidesTheRole) {
  struct Case {
    const char* name;
    kernel::Token token;
    bool admitted;
  };
  // Every refused row departs from the accepted token in one respect, so a row that is wrongly
  // admitted points to the check concerned. In the deny-only row, 0x14 is the enabled bit 0x4
  // together with the deny-only bit 0x10.
  const Case cases[] = {
      {"route service", service_token(kRouteSid), true},
      {"other user", {"S-1-5-19", 0, {{kRouteSid, 4}}, {kRouteSid}}, false},
      {"session 1", {kernel::kLocalSystemSid, 1, {{kRouteSid, 4}}, {kRouteSid}}, false},
      {"deny-only SID", {kernel::kLocalSystemSid, 0, {{kRouteSid, 0x14}}, {kRouteSid}}, false},
      {"both SIDs",
       {kernel::kLocalSystemSid, 0, {{kRouteSid, 4}, {kRecoverySid, 4}}, {kRouteSid}},
       false},
      {"not restricted", {kernel::kLocalSystemSid, 0, {{kRouteSid, 4}}, {}}, false},
  };
  kernel::ProcessId pid = 500;
  // Each case gets a new process that exits before the next one starts. Without the exit, the
  // admitted first row would keep ownership and later opens would fail with a sharing violation
  // whatever their token.
  for (const auto& c : cases) {
    kernel_.processes.start({pid, "/svc/x", c.token});
    auto opened = open(pid);
    EXPECT_EQ(opened.status == STATUS_SUCCESS, c.admitted) << c.name;
    if (opened.status == STATUS_SUCCESS) cleanup_and_close(opened.file, pid);
    kernel_.processes.exit(pid);
    ++pid;
  }
}

TEST_F(DriverFrame, NextOwnerWaitsForThePreviousOwnerProcessToExit) {
  auto first = open(kRoute);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  cleanup_and_close(first.file, kRoute);
  // The handle is closed but process 100 still runs, so neither another route process nor the
  // recovery service can take over.
  EXPECT_EQ(open(kSecondRoute).status, STATUS_SHARING_VIOLATION);
  EXPECT_EQ(open(kRecovery).status, STATUS_SHARING_VIOLATION);
  // The same process may come back at once.
  auto again = open(kRoute);
  ASSERT_EQ(again.status, STATUS_SUCCESS);
  cleanup_and_close(again.file, kRoute);
  kernel_.processes.exit(kRoute);
  // The exit frees ownership for either role, not just for a process of the same service.
  auto recovery = open(kRecovery);
  EXPECT_EQ(recovery.status, STATUS_SUCCESS);
}

TEST_F(DriverFrame, DeviceControlIsRoutedByRoleAndCode) {
  auto owner = open(kRoute);
  ASSERT_EQ(owner.status, STATUS_SUCCESS);
  struct Case {
    const char* name;
    std::uint32_t code;
    std::uint32_t input;
    std::uint32_t output;
    std::uint32_t status;
  };
  // The input column is a count of zero bytes. The capability request takes no input at all and
  // needs at least 72 bytes of output, up to 2 MiB: 0x200001 is one byte over that limit.
  const Case cases[] = {
      {"capability", native_code(function::kCapability), 0, 72, STATUS_SUCCESS},
      {"capability output 71", native_code(function::kCapability), 0, 71,
       STATUS_INVALID_BUFFER_SIZE},
      {"capability with input", native_code(function::kCapability), 1, 72,
       STATUS_INVALID_BUFFER_SIZE},
      {"capability input 63", native_code(function::kCapability), 63, 72,
       STATUS_INVALID_BUFFER_SIZE},
      {"capability above 2 MiB", native_code(function::kCapability), 0, 0x200001,
       STATUS_INVALID_BUFFER_SIZE},
      {"function 0xA02", native_code(0xA02), 0, 72, STATUS_NOT_SUPPORTED},
      {"function 0x855", native_code(0x855), 0, 96, STATUS_NOT_SUPPORTED},
      {"recovery fence from the route owner", native_code(function::kRecoveryFence), 192, 208,
       STATUS_ACCESS_DENIED},
      // The coordinator checks the record before queueing it.
      {"malformed service binding", native_code(function::kServiceBinding), 32, 96,
       STATUS_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    auto got = control(owner.file, kRoute, c.code, std::vector<std::uint8_t>(c.input, 0), c.output);
    EXPECT_EQ(got.status, c.status) << c.name;
  }
  auto refusals = driver_->routing_refusals();
  // Only the refusal by role is logged here. The malformed binding ends with the same status but
  // leaves no entry, so the status alone does not tell the two apart.
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].step, admission_step::kRoutingNotRecoveryOwner);
  EXPECT_EQ(refusals[0].function, function::kRecoveryFence);
  EXPECT_EQ(refusals[0].role, 1u);
}

TEST_F(DriverFrame, CapabilityRecordCarriesTheDriverInstance) {
  auto owner = open(kRoute);
  ASSERT_EQ(owner.status, STATUS_SUCCESS);
  // Offers more room than needed, to show that the answer has the record's size and not the
  // buffer's.
  auto got = control(owner.file, kRoute, native_code(function::kCapability), {}, 200);
  ASSERT_EQ(got.status, STATUS_SUCCESS);
  ASSERT_EQ(got.output.size(), kCapabilityBytes);
  auto record = check_capability(got.output, driver_->driver_instance());
  ASSERT_TRUE(record.ok()) << record.error().message;
  EXPECT_EQ(record->capabilities, 0xFE001u);
  EXPECT_EQ(record->retired, 0u);
  EXPECT_NE(driver_->driver_instance(), Id16{});
}

// A capability-path code with other access or method bits answers a refusal record.
TEST_F(DriverFrame, OtherBitsOnTheCapabilityPathGiveARefusalRecord) {
  auto owner = open(kRoute);
  ASSERT_EQ(owner.status, STATUS_SUCCESS);
  // Builds a 64-byte request with two 16-bit fields, a 32-bit length and a 64-bit id, the rest
  // zero. The form that passes the shape checks is 5, 64, 64 and a nonzero id, and the rows below
  // spoil one of these at a time.
  auto record = [](std::uint16_t kind, std::uint16_t second, std::uint32_t length,
                   std::uint64_t id) {
    std::vector<std::uint8_t> b(64, 0);
    base::store_le<std::uint16_t>(b.data(), kind);
    base::store_le<std::uint16_t>(b.data() + 2, second);
    base::store_le<std::uint32_t>(b.data() + 4, length);
    base::store_le<std::uint64_t>(b.data() + 8, id);
    return b;
  };
  struct Case {
    const char* name;
    std::uint32_t code;
    std::vector<std::uint8_t> input;
    std::uint32_t refusal;
  };
  // The two lowest bits of a control code select the transfer method, so these codes keep their
  // function number and differ only in how buffers would be passed.
  const std::uint32_t fence_method_1 = native_code(function::kRecoveryFence) | 1;
  const std::uint32_t capability_method_3 = native_code(function::kCapability) | 3;
  // Refusal 1 stands for a bad shape, 2 for a wrong kind, and 3 for a good record that arrived
  // under a code with the wrong bits. All of them complete with STATUS_SUCCESS, so a caller has to
  // read the answer to learn of the refusal.
  const Case cases[] = {
      {"not a record", fence_method_1, record(5, 63, 64, 7), 1},
      {"length word", fence_method_1, record(5, 64, 65, 7), 1},
      {"zero id", capability_method_3, record(5, 64, 64, 0), 1},
      {"kind", fence_method_1, record(4, 64, 64, 7), 2},
      {"well formed", capability_method_3, record(5, 64, 64, 7), 3},
  };
  for (const auto& c : cases) {
    auto got = control(owner.file, kRoute, c.code, c.input, 72);
    ASSERT_EQ(got.status, STATUS_SUCCESS) << c.name;
    ASSERT_EQ(got.output.size(), 72u) << c.name;
    // Read as two halves, the word is 5 and 0x48, and 0x48 is 72, the size just checked.
    EXPECT_EQ(base::load_le<std::uint32_t>(got.output.data()), 0x00480005u) << c.name;
    EXPECT_EQ(base::load_le<std::uint32_t>(got.output.data() + 4), c.refusal) << c.name;
    // The id is echoed even when it is the zero that caused the refusal.
    EXPECT_EQ(base::load_le<std::uint64_t>(got.output.data() + 8),
              base::load_le<std::uint64_t>(c.input.data() + 8))
        << c.name;
    EXPECT_TRUE(std::equal(driver_->driver_instance().begin(), driver_->driver_instance().end(),
                           got.output.begin() + 16))
        << c.name;
  }
  // Buffers one byte short, 63 in or 71 out, fail by status and give no refusal record.
  EXPECT_EQ(control(owner.file, kRoute, fence_method_1, std::vector<std::uint8_t>(63, 0), 72).status,
            STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(control(owner.file, kRoute, fence_method_1, record(5, 64, 64, 7), 71).status,
            STATUS_INVALID_BUFFER_SIZE);
}

TEST_F(DriverFrame, RecoveryOwnerMayOnlyUseTheRecoveryFunction) {
  auto owner = open(kRecovery);
  ASSERT_EQ(owner.status, STATUS_SUCCESS);
  // The id at offset 8 and the action at offset 16 are set so that the logged refusal can be
  // checked against them. The rest of the record stays zero, since the role check turns the
  // request away first.
  std::vector<std::uint8_t> gai1(192, 0);
  base::store_le<std::uint64_t>(gai1.data() + 8, 0x55);
  base::store_le<std::uint32_t>(gai1.data() + 16, 9);
  EXPECT_EQ(control(owner.file, kRecovery, native_code(function::kServiceBinding), {}, 96).status,
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(control(owner.file, kRecovery, native_code(function::kAdmission), gai1, 64).status,
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(control(owner.file, kRecovery, native_code(function::kCapability), {}, 72).status,
            STATUS_ACCESS_DENIED);
  // Entries are in the order of the requests, and role 2 is the recovery owner where role 1 was
  // the route owner. Even the capability query is closed to it.
  auto refusals = driver_->routing_refusals();
  ASSERT_EQ(refusals.size(), 3u);
  EXPECT_EQ(refusals[0].step, admission_step::kRoutingNotRouteOwner);
  EXPECT_EQ(refusals[0].role, 2u);
  EXPECT_EQ(refusals[1].request_id, 0x55u);
  EXPECT_EQ(refusals[1].action, 9u);
  EXPECT_EQ(refusals[2].function, function::kCapability);
  // The fence exchange is the recovery owner's; a request that is no recovery record is
  // refused by its shape.
  EXPECT_EQ(
      control(owner.file, kRecovery, native_code(function::kRecoveryFence), {}, 208).status,
      STATUS_INVALID_PARAMETER);
}

TEST_F(DriverFrame, CleanedOrExitedOwnerIsRefused) {
  auto owner = open(kRoute);
  ASSERT_EQ(owner.status, STATUS_SUCCESS);
  kernel_.io.cleanup(owner.file, {kRoute});
  // The file is not closed yet, but cleanup alone ends its right to make requests.
  EXPECT_EQ(control(owner.file, kRoute, native_code(function::kCapability), {}, 72).status,
            STATUS_ACCESS_DENIED);
  kernel_.io.close(owner.file, {kRoute});

  auto second = open(kRoute);
  ASSERT_EQ(second.status, STATUS_SUCCESS);
  // Another process on the owner's handle is refused.
  EXPECT_EQ(control(second.file, kSecondRoute, native_code(function::kCapability), {}, 72).status,
            STATUS_ACCESS_DENIED);
  // The owner exits with its handle still open. The same file and process id are then refused, so
  // the driver goes by the live process and not by the number.
  kernel_.processes.exit(kRoute);
  EXPECT_EQ(control(second.file, kRoute, native_code(function::kCapability), {}, 72).status,
            STATUS_ACCESS_DENIED);
}

TEST_F(DriverFrame, RequestAbovePassiveLevelIsRefused) {
  auto owner = open(kRoute);
  ASSERT_EQ(owner.status, STATUS_SUCCESS);
  // The level stays raised while this object lives, so it must be a named variable and must come
  // after the open. The same request succeeds at passive level in other tests.
  kernel::IrqlRaise raised(kernel::Irql::dispatch);
  EXPECT_EQ(control(owner.file, kRoute, native_code(function::kCapability), {}, 72).status,
            STATUS_INVALID_DEVICE_STATE);
}

TEST_F(DriverFrame, UnloadWithTheOwnerOpenRemovesTheDevice) {
  auto owner = open(kRoute);
  ASSERT_EQ(owner.status, STATUS_SUCCESS);
  // The first two attempts to remove the notify routine fail, so unload has to try again before it
  // can finish.
  kernel_.processes.fail_notify_removals(2);
  driver_->unload();
  EXPECT_FALSE(kernel_.io.device_exists(std::string(kDeviceObjectName)));
  EXPECT_FALSE(kernel_.io.link_exists(std::string(kDeviceLinkName)));
  // The answer is now that the device does not exist, where a device still owned by kRoute would
  // give a sharing violation.
  EXPECT_EQ(open(kSecondRoute).status, kernel::nt::kNoSuchDevice);
  // The notify routine is gone: a new process start reaches nobody and nothing breaks.
  kernel_.processes.start({kGame + 1, "/games/other", {}});
  // A second load is possible once the first is gone.
  std::unique_ptr<Driver> next;
  EXPECT_EQ(Driver::load(kernel_, settings(), next), STATUS_SUCCESS);
}

// A removal the system keeps refusing is retried every 100 ms and reported as the wait grows.
TEST_F(DriverFrame, UnloadReportsANotifyRemovalThatKeepsFailing) {
  // 300 refusals at 100 ms apart make 30 s of waiting, enough to reach the 5 s and the 30 s
  // reports and no later one, hence exactly two lines.
  kernel_.processes.fail_notify_removals(300);
  driver_->unload();
  EXPECT_FALSE(kernel_.io.device_exists(std::string(kDeviceObjectName)));
  const auto lines = kernel_.debug_lines();
  auto waits = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("unload process notify removal still waiting after") != std::string::npos;
  });
  EXPECT_EQ(waits, 2);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Quorvan Gen2: unload process notify removal still waiting after 5 s\n"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Quorvan Gen2: unload process notify removal still waiting after 30 s\n"),
            lines.end());
}

// Unload never leaves the engine able to call an admission callout: while a filter of another
// session still names one, the unload passes go on past their 30 s deadline (noted once and
// traced), and unload ends once the engine lets the callout go. The durable objects stay.
TEST_F(DriverFrame, UnloadQuiescesTheAdmissionCalloutsEvenPastItsDeadline) {
  namespace filtering = platform::filtering;
  auto& wfp = kernel_.wfp;
  // Another session's filter now names the callout of role 0, which keeps the engine from letting
  // it go.
  const filtering::SessionId holder = rig::hold_callout(wfp, admission::ga_key(0, 0, false));
  ASSERT_NE(holder, 0u);
  // Unload blocks until the holder is closed, so it needs its own thread while this one moves the
  // clock and then closes it. Checks before the join must not be fatal: returning with the thread
  // still joinable would end the whole process.
  std::thread unload([&] { driver_->unload(); });
  // Nothing changes in the model meanwhile, so the passes' pauses end on the kernel's clock,
  // which the test moves on.
  const std::string waiting = "Quorvan Gen2: unload quiesce still waiting after 30 s (held 0x";
  std::string traced;
  if (rig::printed(kernel_, waiting, 30, 100)) {
    // The search text stops just before the held value, so the full line is fetched to compare
    // that value too.
    for (const auto& line : kernel_.debug_lines()) {
      if (line.rfind(waiting, 0) == 0) traced = line;
    }
  }
  // The registration is what is held (no selection ever opened a management session).
  EXPECT_EQ(traced, "Quorvan Gen2: unload quiesce still waiting after 30 s (held 0x8)\n");
  // The session must be closed before the join, which would otherwise wait for an unload that
  // cannot finish.
  wfp.close_session(holder);
  unload.join();
  // The deadline entry is expected once, however many passes ran after it.
  const auto ring = driver_->admission()->ring();
  EXPECT_EQ(std::count_if(ring.begin(), ring.end(),
                          [](const AdmissionRefusal& e) {
                            return e.step == admission_step::G2A_STEP_UNLOAD_DEADLINE;
                          }),
            1);
  // Checks the callouts of all roles and not only the one that was held.
  for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
    EXPECT_FALSE(wfp.callout_registered(admission::ga_key(role, 0, false))) << role;
  }
}

TEST(DriverLoad, OnlyASoundBootWitnessLetsTheDriverStart) {
  const Bytes good = encode_boot_witness(Id16{5, 6, 7});
  ASSERT_EQ(read_boot_witness(good), (Id16{5, 6, 7}));
  // Flips the lowest bit of one byte and leaves the length as it is.
  auto changed = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 1;
    return b;
  };
  Bytes longer = good;
  longer.push_back(0);
  struct Case {
    Bytes value;
    std::uint32_t type;
  };
  constexpr std::uint32_t kBinary = platform::registry::kRegBinary;
  // Each value has one defect. The last is encoded in the regular way, so it is refused for its
  // identity and not for its digest.
  const Case cases[] = {
      {Bytes(good.begin(), good.end() - 1), kBinary},  // 55 bytes
      {longer, kBinary},                               // 57 bytes
      {good, 0},                                       // REG_NONE
      {changed(0), kBinary},                           // magic
      {changed(4), kBinary},                           // version
      {changed(40), kBinary},                          // digest
      {changed(10), kBinary},                          // identity no longer matches its digest
      {encode_boot_witness(Id16{}), kBinary},          // zero identity
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    test::TemporaryMachine machine;
    ASSERT_TRUE(rig::lay_boot_witness(cases[i].value, cases[i].type)) << i;
    kernel::Kernel kernel;
    std::unique_ptr<Driver> driver;
    EXPECT_EQ(Driver::load(kernel, settings(), driver), STATUS_DEVICE_NOT_READY) << i;
  }
  // The unaltered witness loads in the same kind of setup, which shows that the refusals above
  // come from the alterations.
  test::TemporaryMachine machine;
  ASSERT_TRUE(rig::lay_boot_witness(good, kBinary));
  kernel::Kernel kernel;
  std::unique_ptr<Driver> driver;
  ASSERT_EQ(Driver::load(kernel, settings(), driver), STATUS_SUCCESS);
  EXPECT_EQ(driver->boot_identity(), (Id16{5, 6, 7}));
}

TEST(DriverLoad, FailedStartLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool witness;
    std::optional<std::uint32_t> uuid_failure;
    std::optional<std::uint32_t> device_failure;
    std::uint32_t status;
  };
  // One cause of failure per row. The status of the failing call is passed on by load unchanged,
  // except that a missing witness becomes STATUS_DEVICE_NOT_READY.
  const Case cases[] = {
      {"no boot witness", false, {}, {}, STATUS_DEVICE_NOT_READY},
      {"uuid refused", true, STATUS_INSUFFICIENT_RESOURCES, {}, STATUS_INSUFFICIENT_RESOURCES},
      {"device refused", true, {}, STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const auto& c : cases) {
    test::TemporaryMachine machine;
    if (c.witness) {
      ASSERT_TRUE(rig::lay_boot_witness(Id16{1})) << c.name;
    }
    kernel::Kernel kernel;
    // An empty optional means that no fault is injected. Both faults are set before the load
    // because it is the load that runs into them.
    kernel.fail_next_uuid = c.uuid_failure;
    if (c.device_failure) kernel.io.fail_next_device_create(*c.device_failure);
    std::unique_ptr<Driver> driver;
    EXPECT_EQ(Driver::load(kernel, settings(), driver), c.status) << c.name;
    // A failed load must leave the caller's pointer null, so that there is no half-started driver
    // to unload.
    EXPECT_EQ(driver, nullptr) << c.name;
    EXPECT_FALSE(kernel.io.device_exists(std::string(kDeviceObjectName))) << c.name;
    EXPECT_FALSE(kernel.io.link_exists(std::string(kDeviceLinkName))) << c.name;
    // The notify routine was removed: a fresh registration is accepted.
    EXPECT_EQ(kernel.processes.set_notify([](const kernel::ProcessEvent&) {}),
              kernel::nt::kSuccess)
        << c.name;
  }
}

}  // namespace
}  // namespace quorvan::driver
