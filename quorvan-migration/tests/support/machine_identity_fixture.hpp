#pragma once

// The machine identity and driver store fixtures under the names this folder's tests use.

#include <gtest/gtest.h>

#include "testing/machine/machine_identity.hpp"

namespace quorvan::migration::testing {

using quorvan::testing::gpt_layout;
using quorvan::testing::kVolumeGuid;
using quorvan::testing::lay_down_driver_store;
using quorvan::testing::smbios_table;
using quorvan::testing::storage_descriptor;
using quorvan::testing::system_information;

inline void lay_down_machine_identity(const std::filesystem::path& root) {
  ASSERT_TRUE(quorvan::testing::lay_down_machine_identity(root));
}

}  // namespace quorvan::migration::testing
