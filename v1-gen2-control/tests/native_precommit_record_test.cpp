/*
 * Checks the precommit record that the service builds from a pass of device answers, and the
 * single queries such a pass relies on. ScriptedDriver supplies the pass and offers hooks that
 * alter one answer, and open_against opens the device and registers it with the same identities. A
 * steady pass must give a record that the migration reader also accepts; an answer that moves
 * against the others must give no record at all. The remaining tests cover how queries report
 * failures, how old an answer may be, and that an unregistered device is asked nothing.
 */
#include "v1_gen2_control/native_precommit_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "quorvan_migration/operations/native_precommit.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/ids.hpp"
#include "testing/rigs/precommit_driver.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::v1_gen2_control {
namespace {

using namespace std::chrono_literals;
namespace fn = driver::function;

using testing::id16;

// Three different seeds, so an identity copied into the wrong field would not compare equal.
const driver::Id16 kDriver = id16(0x10);
const driver::Id16 kService = id16(0x40);
const driver::Id16 kBoot = id16(0x70);

struct ScriptedDriver : testing::PrecommitDriver {
  ScriptedDriver() : PrecommitDriver(kDriver, kService, kBoot) {}
  // Hides the base's pass() to put the device opening in front. The base's script starts with the
  // first answer, but open_against opens the device before asking.
  std::vector<testing::FakeStep> pass() {
    auto steps = PrecommitDriver::pass();
    steps.insert(steps.begin(), testing::OpenStep{0});
    return steps;
  }
};

// The native side is declared last and so is released first, before the fake device it talks to.
struct Opened {
  std::unique_ptr<testing::FakeDevice> device;
  std::shared_ptr<NativeDevice> native;
};
// Returns an empty Opened on failure, so tests assert native before using it. No temporary machine
// is made here: the caller declares one beforehand, which also makes it outlive what is returned.
Opened open_against(std::vector<testing::FakeStep> steps) {
  auto device = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
  EXPECT_TRUE(device.ok());
  if (!device.ok()) return {};
  auto native = open_gen2_device();
  EXPECT_TRUE(native.ok());
  if (!native.ok()) return {};
  (*native)->registration = NativeRegistration{kDriver, kService, 0};
  return {std::move(device).value(), std::move(native).value()};
}

TEST(NativePrecommitRecord, APassOfStableAnswersIsTheRecordTheInstallerReads) {
  test::TemporaryMachine root;
  ScriptedDriver driver;
  auto opened = open_against(driver.pass());
  ASSERT_TRUE(opened.native);
  auto record = build_native_precommit_record(*opened.native);
  ASSERT_TRUE(record.ok()) << record.error().text;
  const auto& r = *record;
  // The offsets follow the record's layout: a 128-byte header, the PBR1 answer at 128 and the boot
  // answer at 256. Three parts of 128 bytes give the 384 found at offset 6.
  EXPECT_EQ(std::string(r.begin(), r.begin() + 4), "QVPC");
  EXPECT_EQ(base::load_le<std::uint16_t>(r.data() + 4), 3u);
  EXPECT_EQ(base::load_le<std::uint16_t>(r.data() + 6), 384u);
  EXPECT_EQ(base::load_le<std::uint16_t>(r.data() + 8), 5u);
  EXPECT_EQ(base::load_le<std::uint32_t>(r.data() + 76), 0u) << "retired is not carried";
  EXPECT_EQ(r[40], 0xAB) << "reserved bytes are kept as received";
  EXPECT_TRUE(std::equal(kDriver.begin(), kDriver.end(), r.begin() + 80));
  EXPECT_TRUE(std::equal(kService.begin(), kService.end(), r.begin() + 96));
  EXPECT_EQ(base::load_le<std::uint32_t>(r.data() + 112), 7u);
  // The device clock moves on between answers: 1001 in the boot clock asked for first, 1002 in the
  // boot answer after it. The record keeps these first readings, not the later ones of the same
  // pass.
  EXPECT_EQ(base::load_le<std::uint64_t>(r.data() + 120), 1001u) << "the first boot clock";
  EXPECT_EQ(base::load_le<std::uint64_t>(r.data() + 256 + 88), 1002u) << "the first boot answer";
  EXPECT_EQ(std::string(r.begin() + 128, r.begin() + 132), "PBR1");
  EXPECT_TRUE(opened.device->deviations().empty());

  // The installing program's reader accepts it as the current driver's.
  auto parsed = migration::parse_native_precommit_record(r);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(migration::handoff_descriptor_is_current(parsed.value()).ok());
}

TEST(NativePrecommitRecord, AnUnstablePassBuildsNoRecord) {
  struct Case {
    std::string name;
    std::function<void(ScriptedDriver&)> change;
  };
  // A hook gets an answer and its position in the pass, and alters it at a single position: 4 or 1
  // for a boot answer, 5 for a clock. The rest stay as they were, so one answer disagrees with an
  // otherwise steady pass.
  const std::vector<Case> cases = {
      {"a native request in between moves the sequence",
       [](ScriptedDriver& d) {
         d.spoil_boot = [](int at, driver::Ekb1& r) { r.sequence += at == 4 ? 1 : 0; };
       }},
      {"the boot answer's clock goes back",
       [](ScriptedDriver& d) {
         d.spoil_boot = [](int at, driver::Ekb1& r) { r.now_ms -= at == 4 ? 100 : 0; };
       }},
      {"the boot identity changes",
       [](ScriptedDriver& d) {
         d.spoil_boot = [](int at, driver::Ekb1& r) { r.boot_identity[0] ^= at == 4 ? 1 : 0; };
       }},
      {"the boot number changes",
       [](ScriptedDriver& d) {
         d.spoil_clock = [](int at, driver::Ebr1& r) { r.boot_id += at == 5 ? 1 : 0; };
       }},
      {"the boot clock goes back",
       [](ScriptedDriver& d) {
         d.spoil_clock = [](int at, driver::Ebr1& r) { r.now_ms -= at == 5 ? 100 : 0; };
       }},
      {"an answer names another service",
       [](ScriptedDriver& d) {
         d.spoil_boot = [](int at, driver::Ekb1& r) { r.service[0] ^= at == 1 ? 1 : 0; };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryMachine root;
    ScriptedDriver driver;
    c.change(driver);
    // The script is made after the case has set its hook, so pass() already sees the change.
    auto opened = open_against(driver.pass());
    ASSERT_TRUE(opened.native);
    auto record = build_native_precommit_record(*opened.native);
    ASSERT_FALSE(record.ok());
    // The causes differ but the error does not: the caller learns that there is no record, not
    // which answer broke the pass.
    EXPECT_EQ(record.error().text, native_redemption_error().text);
  }
}

// A failed device request is handed on as it failed, except the boot clock's, which the service
// does not tell apart from a refused answer.
TEST(NativeQueries, AFailedRequestKeepsItsErrorButTheBootClocks) {
  constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
  test::TemporaryMachine root;
  // The failing answers name their codes, so the queries below must run in the same order: boot
  // first, then the clock.
  auto opened = open_against(
      {testing::OpenStep{0},
       testing::status_answer(driver::native_code(fn::kBootQuery), kStatusAccessDenied),
       testing::status_answer(driver::native_code(fn::kBindingEpoch), kStatusAccessDenied)});
  ASSERT_TRUE(opened.native);
  auto boot = query_native_boot(*opened.native);
  ASSERT_FALSE(boot.ok());
  // Status 0xC0000022 reaches the caller as Windows error 5, access denied.
  EXPECT_EQ(boot.error().windows_error, std::optional<std::uint32_t>(5u));
  auto clock = query_native_boot_clock(*opened.native);
  ASSERT_FALSE(clock.ok());
  EXPECT_EQ(clock.error().text, native_redemption_error().text);
  // The same status on the clock query leaves no Windows error behind, just the general refusal.
  EXPECT_FALSE(clock.error().windows_error.has_value());
}

// The answer counts when it is back within 5 s of the sending, exactly 5 s included.
TEST(NativeQueries, AnAnswerOlderThanFiveSecondsIsRefused) {
  for (const auto& [age, accepted] :
       std::vector<std::pair<std::chrono::milliseconds, bool>>{{5000ms, true}, {5200ms, false}}) {
    test::TemporaryMachine root;
    ScriptedDriver driver;
    auto opened = open_against({testing::OpenStep{0}, driver.boot()});
    ASSERT_TRUE(opened.native);
    // The time is shared through a pointer, so a copy of the clock function moves the same time
    // on.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    const auto step = age;
    // The first reading is the sending and the second the arrival, one step later. With a step of
    // 5000 ms the age is exactly 5 s and is accepted; with 5200 ms it is refused. No real time has
    // to pass.
    NativeClock clock = [now, step] {
      const auto at = *now;
      *now += step;  // each reading is one sending or one arrival later
      return at;
    };
    auto boot = query_native_boot(*opened.native, clock);
    EXPECT_EQ(boot.ok(), accepted) << age.count();
  }
}

TEST(NativeQueries, AnUnregisteredDeviceIsAskedNothing) {
  test::TemporaryMachine root;
  auto opened = open_against({testing::OpenStep{0}});
  ASSERT_TRUE(opened.native);
  // Undoes the registration made in open_against, leaving a device that is open but bound to no
  // identities.
  opened.native->registration.reset();
  EXPECT_FALSE(query_native_status(*opened.native).ok());
  EXPECT_FALSE(query_native_readiness_proof(*opened.native).ok());
  // The one step taken is the opening: both queries failed before sending anything.
  EXPECT_EQ(opened.device->steps_taken(), 1u);
}

}  // namespace
}  // namespace quorvan::v1_gen2_control
