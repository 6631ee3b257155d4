#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/machine/temporary_directory.hpp"

namespace quorvan::migration::testing {

// A private temporary folder, removed after the test.
class TempStoreDir : public ::testing::Test {
 protected:
  const ::quorvan::testing::TemporaryDirectory directory_;
  const std::filesystem::path root_ = directory_.path();
};

}  // namespace quorvan::migration::testing
