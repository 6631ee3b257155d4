#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "v1_client_service/route_files.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace fs = std::filesystem;

// The read buffer follows the file, not the limit: a limit no memory could hold still reads a
// small file, and a file longer than one read chunk comes back whole.
TEST(RouteFileRead, BufferFollowsTheFileNotTheLimit) {
  const fs::path file =
      fs::path(::testing::TempDir()) / ("route-file-read-" + std::to_string(::getpid()) + ".json");
  struct Case {
    std::size_t size;
    std::uintmax_t limit;
  };
  for (const Case& c : {Case{7, std::uintmax_t{1} << 50}, Case{200'000, 200'000}}) {
    const std::string content(c.size, 'e');
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    const auto bytes = read_file_capped(file, c.limit);
    ASSERT_TRUE(bytes.has_value()) << c.size;
    EXPECT_EQ(*bytes, content) << c.size;
    EXPECT_FALSE(read_file_capped(file, c.size - 1).has_value()) << c.size;
  }
  fs::remove(file);
}

}  // namespace
}  // namespace quorvan::v1_client_service
