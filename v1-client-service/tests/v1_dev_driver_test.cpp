// The route service's client of the development device, against a scripted device: what it
// refuses before the device is reached, and the answers it refuses from the device.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/little_endian.hpp"
#include "driver/dev_device.hpp"
#include "testing/fake_device.hpp"
#include "testing/temporary_machine.hpp"
#include "v1_dev_driver.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace dev = driver::dev;

constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kInvalidData = 13;
constexpr std::uint32_t kServiceAlreadyRunning = 1056;

testing::AnswerStep answer_bytes(std::uint32_t code, std::size_t size) {
  return {code, [size](std::span<const std::uint8_t>) {
            return testing::FakeReply{0, std::vector<std::uint8_t>(size, 0), {}};
          }};
}

// A selection answer of the right shape except for what `change` alters.
testing::AnswerStep select_answer(std::function<void(std::vector<std::uint8_t>&)> change) {
  return {dev::kSelectCode, [change](std::span<const std::uint8_t> in) {
            std::vector<std::uint8_t> out(dev::kSelectAnswerBytes, 0);
            base::store_le<std::uint16_t>(out.data(), 4);
            base::store_le<std::uint16_t>(out.data() + 2, 24);
            std::copy(in.begin() + 4, in.begin() + 8, out.begin() + 4);
            base::store_le<std::uint64_t>(out.data() + 8, 0x5E55);
            change(out);
            return testing::FakeReply{0, out, {}};
          }};
}

std::vector<std::uint8_t> packet_record(std::uint32_t length, std::size_t size) {
  std::vector<std::uint8_t> record(size, 0);
  base::store_le<std::uint32_t>(record.data(), dev::kRecordHeaderWord);
  base::store_le<std::uint32_t>(record.data() + 4, length);
  return record;
}

class DevSessionTest : public ::testing::Test {
 protected:
  quorvan::test::TemporaryMachine machine;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
};

// Without the service manager the older route service cannot be ruled out; without a redirect
// port there is nothing to register. Neither reaches the device.
TEST_F(DevSessionTest, AnOpenThatCannotProceedNeverReachesTheDevice) {
  auto device =
      testing::FakeDevice::start(std::string(dev::kDeviceName), {testing::OpenStep{0}});
  ASSERT_TRUE(device.ok()) << device.error().message;
  std::unique_ptr<V1DevSession> session;
  EXPECT_EQ(open_dev_device_session(self, 0, session), kInvalidParameter);
  EXPECT_EQ(open_dev_device_session("", kV1RedirectPort, session), kInvalidParameter);
  // No manager process serves this machine.
  EXPECT_EQ(open_dev_device_session(self, kV1RedirectPort, session), kServiceAlreadyRunning);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ((*device)->steps_taken(), 0u);
}

TEST_F(DevSessionTest, RefusesRecordsAndAnswersOfTheWrongSize) {
  test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  auto device = testing::FakeDevice::start(
      std::string(dev::kDeviceName),
      {testing::OpenStep{0}, testing::status_answer(dev::kRegisterCode, 0),
       answer_bytes(dev::kVersionCode, dev::kVersionBytes - 1),
       answer_bytes(dev::kVersionCode, dev::kVersionBytes),
       answer_bytes(dev::kStatisticsCode, dev::kStatisticsBytes - 1),
       answer_bytes(dev::kStatisticsCode, dev::kStatisticsBytes),
       testing::status_answer(dev::kInjectCode, 0), testing::status_answer(dev::kInjectCode, 0),
       select_answer([](auto& out) { out[4] ^= 1; }),  // another request's tag
       select_answer([](auto& out) { base::store_le<std::uint16_t>(out.data() + 2, 23); }),
       select_answer([](auto&) {}),
       // The close: disarm, then unregister.
       testing::status_answer(dev::kArmCode, 0), testing::status_answer(dev::kRegisterCode, 0)});
  ASSERT_TRUE(device.ok()) << device.error().message;
  std::unique_ptr<V1DevSession> session;
  ASSERT_EQ(open_dev_device_session(self, kV1RedirectPort, session), 0u);
  ASSERT_NE(session, nullptr);

  std::uint8_t status[dev::kVersionBytes] = {};
  EXPECT_EQ(dev_read_status(session.get(), status), kInvalidData);
  EXPECT_EQ(dev_read_status(session.get(), status), 0u);
  EXPECT_EQ(dev_read_status(session.get(), std::span<std::uint8_t>(status, 19)), kInvalidParameter);
  std::uint8_t statistics[dev::kStatisticsBytes] = {};
  EXPECT_EQ(dev_read_statistics(session.get(), statistics), kInvalidData);
  EXPECT_EQ(dev_read_statistics(session.get(), statistics), 0u);

  // Only a length field of 84 to 65592 is sent; the two that are reach the device.
  struct Injection {
    std::uint32_t length;
    std::size_t size;
    std::uint32_t expected;
  };
  const Injection injections[] = {
      {83, 84, kInvalidParameter},
      {65593, 65593, kInvalidParameter},
      {84, 84, 0},
      {65592, 65592, 0},
      {100, 99, kInvalidParameter},  // a length beyond the record it came in
  };
  for (const auto& i : injections) {
    EXPECT_EQ(dev_inject_packet(*session, packet_record(i.length, i.size)), i.expected)
        << i.length;
  }

  EXPECT_EQ(register_dev_application(session.get(), 0, 1, self), kInvalidParameter);
  EXPECT_EQ(register_dev_application(session.get(), 7, 1, self), kInvalidData);
  EXPECT_EQ(register_dev_application(session.get(), 7, 1, self), kInvalidData);
  EXPECT_EQ(session->session_value, 0u);
  EXPECT_EQ(register_dev_application(session.get(), 7, 1, self), 0u);
  EXPECT_EQ(session->session_value, 0x5E55u);

  // Once cancelled, a record read is refused without being issued.
  cancel_dev_io(*session);
  const std::size_t seen = (*device)->inputs().size();
  std::vector<std::uint8_t> buffer(dev::kRecordBufferBytes);
  std::uint32_t bytes = 0;
  EXPECT_EQ(dev_read_record(*session, buffer, bytes), kErrorOperationAborted);
  EXPECT_EQ((*device)->inputs().size(), seen);

  close_dev_session(std::move(session));
  const auto inputs = (*device)->await_inputs(seen + 2, std::chrono::seconds(5));
  ASSERT_EQ(inputs.size(), seen + 2);
  // The unregistration names no process and no port.
  ASSERT_EQ(inputs.back().size(), dev::kRegisterBytes);
  EXPECT_EQ(base::load_le<std::uint32_t>(inputs.back().data() + 4), 0u);
  EXPECT_EQ(base::load_le<std::uint16_t>(inputs.back().data() + 8), 0u);
  EXPECT_TRUE((*device)->deviations().empty());
}

}  // namespace
}  // namespace quorvan::v1_client_service
