#include "testing/rigs/fake_device.hpp"

#include <gtest/gtest.h>

#include "platform/model/device_channel.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::testing {
namespace {

namespace device_error = platform::device_error;

// A request the script does not expect is answered as an invalid function and named, with its
// code, among the deviations.
TEST(FakeDevice, AnUnexpectedRequestIsRefusedAndNamedWithItsCode) {
  test::TemporaryMachine root;
  auto device = FakeDevice::start("\\\\.\\FakeUnderTest", {OpenStep{0}});
  ASSERT_TRUE(device.ok()) << device.error().message;
  auto handle = platform::DeviceHandle::open(
      "\\\\.\\FakeUnderTest", platform::kDeviceGenericRead | platform::kDeviceGenericWrite, 0);
  ASSERT_TRUE(handle.ok()) << handle.error();
  platform::OverlappedIo io;
  std::uint8_t output[8];
  ASSERT_EQ((*handle)->device_io_control(0x22E004, {}, output, io), device_error::kIoPending);
  std::uint32_t bytes = 0;
  EXPECT_EQ((*handle)->get_overlapped_result(io, bytes, 0xFFFFFFFF),
            device_error::kInvalidFunction);
  EXPECT_EQ((*device)->deviations(), std::vector<std::string>{"unexpected request 0x22e004"});
  EXPECT_EQ((*device)->steps_taken(), 1u);
}

}  // namespace
}  // namespace quorvan::testing
