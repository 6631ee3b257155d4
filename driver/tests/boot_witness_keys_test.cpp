// The driver's boot witness on the registry model: the chain opened at start is proved again at
// every read, so keys that are not the product's own, a record not exactly as written, a witness
// rewritten, deleted or gone with a restart are each refused.

#include "driver/boot_witness_keys.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "driver/boot_witness.hpp"
#include "driver/native_codes.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/model/registry.hpp"
#include "testing/rigs/driver_rig.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::driver {
namespace {

namespace reg = platform::registry;
namespace rig = testing::driver_rig;
using platform::RegistryKey;

constexpr Id16 kIdentity{3, 1, 4, 1, 5};
constexpr std::string_view kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

RegistryKey open(const RegistryKey& parent, std::string_view name) {
  auto key = platform::reg_open_key(parent, name, reg::kOptionOpenLink, reg::kKeyAllAccess);
  EXPECT_TRUE(key.ok()) << name;
  return key.ok() ? key.value() : parent;
}

// The key of the chain at `step` (0: "SOFTWARE").
RegistryKey chain_key(std::size_t step) {
  RegistryKey key = RegistryKey::local_machine();
  for (std::size_t i = 0; i <= step; ++i) key = open(key, kBootWitnessKeyChain[i]);
  return key;
}

void secure(std::size_t step, std::string_view sddl) {
  auto parsed = platform::object_security_from_sddl(sddl, 1);
  ASSERT_TRUE(parsed.ok()) << sddl;
  ASSERT_TRUE(platform::set_key_security(chain_key(step), parsed.value()).ok()) << sddl;
}

constexpr std::string_view kProtected = "O:BAG:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";

TEST(BootWitnessKeys, KeysAndRecordsNotExactlyTheProductsAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::uint32_t expected;
  };
  const std::string ti_owned_protected =
      "O:" + std::string(kTrustedInstaller) + "G:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";
  const std::string ti_owned_root =
      "O:" + std::string(kTrustedInstaller) + "G:SYD:(A;CI;KA;;;SY)(A;CI;KR;;;BU)";
  const Case cases[] = {
      {"the witness as laid", [] {}, result::G2_OK},
      {"a third entry", [] { secure(1, "O:BAG:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)"); },
       result::G2_NOT_VERIFIED},
      {"an inherit-only entry", [] { secure(2, "O:BAG:BAD:P(A;CIIO;KA;;;SY)(A;CI;KA;;;BA)"); },
       result::G2_NOT_VERIFIED},
      {"an entry for another SID", [] { secure(3, "O:BAG:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BU)"); },
       result::G2_NOT_VERIFIED},
      {"SYSTEM twice", [] { secure(3, "O:BAG:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;SY)"); },
       result::G2_NOT_VERIFIED},
      {"less than full access", [] { secure(2, "O:BAG:BAD:P(A;CI;KR;;;SY)(A;CI;KA;;;BA)"); },
       result::G2_NOT_VERIFIED},
      {"a list open to inheritance", [] { secure(1, "O:BAG:BAD:(A;CI;KA;;;SY)(A;CI;KA;;;BA)"); },
       result::G2_NOT_VERIFIED},
      {"a product key owned by TrustedInstaller", [&] { secure(1, ti_owned_protected); },
       result::G2_NOT_VERIFIED},
      {"SOFTWARE owned by TrustedInstaller", [&] { secure(0, ti_owned_root); }, result::G2_OK},
      {"SOFTWARE that users may set values in",
       [] { secure(0, "O:SYG:SYD:(A;CI;KA;;;SY)(A;CI;0x2;;;BU)"); }, result::G2_NOT_VERIFIED},
      {"SOFTWARE denying everyone everything",
       [] { secure(0, "O:SYG:SYD:(D;CI;KA;;;WD)(A;CI;KA;;;SY)(A;CI;KR;;;BU)"); }, result::G2_OK},
      {"SOFTWARE whose inherit-only entry lets users write",
       [] { secure(0, "O:SYG:SYD:(A;CI;KA;;;SY)(A;CIIO;KA;;;BU)"); }, result::G2_OK},
      {"a second value",
       [] {
         const std::uint8_t one = 1;
         ASSERT_TRUE(
             platform::reg_set_value(chain_key(3), "Other", reg::kRegBinary, {&one, 1}).ok());
       },
       result::G2_NOT_VERIFIED},
      {"a subkey",
       [] {
         ASSERT_TRUE(platform::reg_create_key(chain_key(3), "Child", reg::kOptionVolatile,
                                              reg::kKeyAllAccess, nullptr)
                         .ok());
       },
       result::G2_NOT_VERIFIED},
      {"a witness key that is not volatile",
       [] {
         ASSERT_TRUE(platform::reg_delete_key(chain_key(2), kBootWitnessKeyChain[3]).ok());
         auto policy = platform::object_security_from_sddl(kProtected, 1);
         auto made =
             platform::reg_create_key(chain_key(2), kBootWitnessKeyChain[3],
                                      reg::kOptionNonVolatile, reg::kKeyAllAccess, &policy.value());
         ASSERT_TRUE(made.ok());
         const auto value = encode_boot_witness(kIdentity);
         ASSERT_TRUE(platform::reg_set_value(made.value().key, kBootWitnessValueName,
                                             reg::kRegBinary, value)
                         .ok());
       },
       result::G2_NOT_VERIFIED},
      {"a link in the chain",
       [] {
         ASSERT_TRUE(platform::reg_delete_key(chain_key(2), kBootWitnessKeyChain[3]).ok());
         auto policy = platform::object_security_from_sddl(kProtected, 1);
         auto link = platform::reg_create_key(chain_key(2), kBootWitnessKeyChain[3],
                                              reg::kOptionCreateLink | reg::kOptionVolatile,
                                              reg::kKeyAllAccess, &policy.value());
         ASSERT_TRUE(link.ok());
         const std::string target = "\\Registry\\Machine\\SOFTWARE\\Elsewhere";
         const std::vector<std::uint8_t> bytes(target.begin(), target.end());
         ASSERT_TRUE(
             platform::reg_set_value(link.value().key, "SymbolicLinkValue", reg::kRegLink, bytes)
                 .ok());
       },
       result::G2_NOT_VERIFIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryMachine machine;
    ASSERT_TRUE(rig::lay_boot_witness(kIdentity));
    c.arrange();
    platform::kernel::Kernel kernel;
    BootWitnessKeys keys(kernel);
    EXPECT_EQ(keys.open(), c.expected);
    if (c.expected == result::G2_OK) {
      EXPECT_EQ(keys.kept_identity(), kIdentity);
    }
    // The probe leaves nothing behind, even where it could make its key.
    auto info = platform::reg_query_info_key(chain_key(3));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info.value().subkeys, std::string_view(c.name) == "a subkey" ? 1u : 0u);
  }
}

TEST(BootWitnessKeys, EachReadProvesTheWitnessKeptAtStart) {
  test::TemporaryMachine machine;
  ASSERT_TRUE(rig::lay_boot_witness(kIdentity));
  platform::kernel::Kernel kernel;
  BootWitnessKeys keys(kernel);
  ASSERT_EQ(keys.open(), result::G2_OK);
  EXPECT_EQ(keys.boot_identity(nullptr), result::kInvalid);
  const auto read = [&] {
    Id16 out{0xEE};
    const auto code = keys.boot_identity(&out);
    EXPECT_EQ(out, code == result::G2_OK ? kIdentity : Id16{});
    return code;
  };
  EXPECT_EQ(read(), result::G2_OK);
  ASSERT_TRUE(rig::lay_boot_witness(Id16{9}));
  EXPECT_EQ(read(), result::G2_NOT_VERIFIED) << "another identity";
  ASSERT_TRUE(rig::lay_boot_witness(kIdentity));
  EXPECT_EQ(read(), result::G2_OK);
  // A key of the chain that others may change after the start.
  secure(2, "O:BAG:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BU)");
  EXPECT_EQ(read(), result::G2_NOT_VERIFIED) << "access list";
  secure(2, kProtected);
  EXPECT_EQ(read(), result::G2_OK);
  ASSERT_TRUE(rig::delete_boot_witness());
  EXPECT_EQ(read(), result::G2_NOT_VERIFIED) << "deleted";
  ASSERT_TRUE(rig::lay_boot_witness(kIdentity));
  EXPECT_EQ(read(), result::G2_NOT_VERIFIED) << "a new key, not the one opened";
  keys.close();
  EXPECT_EQ(read(), result::G2_NOT_VERIFIED) << "closed";
}

TEST(BootWitnessKeys, ARestartTakesTheWitnessUntilANewOneIsWritten) {
  test::TemporaryMachine machine;
  ASSERT_TRUE(rig::lay_boot_witness(kIdentity));
  platform::kernel::Kernel kernel;
  BootWitnessKeys keys(kernel);
  ASSERT_EQ(keys.open(), result::G2_OK);
  ASSERT_TRUE(platform::simulate_restart(machine.root()).ok());
  Id16 out{};
  EXPECT_EQ(keys.boot_identity(&out), result::G2_NOT_VERIFIED);
  BootWitnessKeys after(kernel);
  EXPECT_EQ(after.open(), result::G2_NOT_VERIFIED);
  ASSERT_TRUE(rig::lay_boot_witness(Id16{8}));
  EXPECT_EQ(after.open(), result::G2_OK);
  EXPECT_EQ(after.kept_identity(), Id16{8});
}

}  // namespace
}  // namespace quorvan::driver
