#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace quorvan::migration::testing {

// A private temporary folder, removed after the test.
class TempStoreDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvan-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

}  // namespace quorvan::migration::testing
