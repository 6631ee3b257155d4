#pragma once

// The development driver's version answer as the driver gives it, for the scripted devices.

#include <cstdint>
#include <vector>

#include "base/little_endian.hpp"
#include "driver/dev_device.hpp"
#include "v1_client_service/v1_dev_driver.hpp"

namespace quorvan::v1_client_service::testing_support {

inline std::vector<std::uint8_t> dev_version_answer() {
  namespace dev = driver::dev;
  std::vector<std::uint8_t> out(dev::kVersionBytes, 0);
  base::store_le<std::uint16_t>(out.data(), dev::kInterfaceVersion);
  base::store_le<std::uint16_t>(out.data() + 2, static_cast<std::uint16_t>(dev::kVersionBytes));
  base::store_le<std::uint32_t>(out.data() + 4, dev::kCapabilities);
  base::store_le<std::uint32_t>(out.data() + 8, dev::kMaxDatagram);
  base::store_le<std::uint32_t>(out.data() + 12, kV1RedirectPort);
  base::store_le<std::uint32_t>(out.data() + 16, dev::kDriverBuild);
  return out;
}

}  // namespace quorvan::v1_client_service::testing_support
