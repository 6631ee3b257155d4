#include "api_types/pipe/pipe_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvan::api_types {
namespace {

TEST(PipeFrame, LengthIsLittleEndianAheadOfTheBody) {
  EXPECT_EQ(pipe_frame_header(0x01020304), (PipeFrameHeader{0x04, 0x03, 0x02, 0x01}));
  const std::vector<std::uint8_t> body{'a', 'b', 'c'};
  EXPECT_EQ(pipe_frame(body), (std::vector<std::uint8_t>{3, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(pipe_frame({}), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(PipeFrame, ReaderTakesOnlyLengthsFromOneToTheLimit) {
  constexpr auto kMost = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::string_view what;
    std::uint32_t length;
    std::size_t limit;
    std::optional<std::uint32_t> read;
  };
  const Case cases[] = {
      {"empty body", 0, 4096, std::nullopt},
      {"one byte", 1, 4096, 1},
      {"at the limit", 4096, 4096, 4096},
      {"one past the limit", 4097, 4096, std::nullopt},
      {"high byte set past the limit", 0x01000001, 4096, std::nullopt},
      {"largest length under a wide limit", kMost, std::numeric_limits<std::size_t>::max(), kMost},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pipe_frame_body_length(pipe_frame_header(c.length), c.limit), c.read) << c.what;
  }
}

}  // namespace
}  // namespace quorvan::api_types
