#include "driver/boot_witness.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"

namespace quorvan::driver {
namespace {

// The value the installing program writes for the identity 01..10: its digest is taken under
// the installer's domain text, so the driver must accept exactly these bytes.
TEST(BootWitness, TheDriverAcceptsTheValueTheInstallerWrites) {
  const auto installer = base::hex_decode(
      "51565042010000000102030405060708090a0b0c0d0e0f10"
      "dbd09decc0507f41d54659a6d795afee37c868080acb5b84e7f30442a7ea03fd");
  ASSERT_TRUE(installer.ok());
  const Id16 identity{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(read_boot_witness(*installer), identity);
  EXPECT_EQ(encode_boot_witness(identity), *installer);
}

}  // namespace
}  // namespace quorvan::driver
