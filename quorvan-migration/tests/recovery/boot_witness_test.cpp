// The boot witness on the registry model: made once and found again within a boot, gone after a
// restart, refused when its keys or its record are not exactly what this code writes.

#include "quorvan_migration/recovery/boot_witness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "platform/security/caller_identity.hpp"
#include "platform/security/crypto.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "platform/model/registry.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "support/sample_records.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

namespace reg = platform::registry;
using platform::RegistryKey;
using Variant = MigrationError::Variant;

// Opens the key itself even when it is a link. On failure the parent is returned so the caller can
// go on, but the recorded expectation has already failed the test.
RegistryKey open(const RegistryKey& parent, std::string_view name) {
  auto key = platform::reg_open_key(parent, name, reg::kOptionOpenLink, reg::kKeyAllAccess);
  EXPECT_TRUE(key.ok()) << name;
  return key.ok() ? key.value() : parent;
}

RegistryKey software() { return open(RegistryKey::local_machine(), "SOFTWARE"); }
RegistryKey installer() { return open(open(software(), "Quorvan"), "Installer-Gen2"); }
// Walks down from the machine root on each call, so it reaches the key that stands there now and
// not one held from before a delete or a restart.
RegistryKey witness_key() { return open(installer(), kBootWitnessKeyName); }

// The empty security returned for bad SDDL only lets the caller continue; the test is already
// marked as failed.
platform::ObjectSecurity security(std::string_view sddl) {
  auto parsed = platform::object_security_from_sddl(sddl, 1);
  EXPECT_TRUE(parsed.ok()) << sddl;
  return parsed.ok() ? parsed.value() : platform::ObjectSecurity{};
}

// Owner and group are Administrators, and the protected list has exactly two entries, full access
// for SYSTEM and for Administrators, both inherited by subkeys. The refusal cases below each
// depart from this in one point.
constexpr std::string_view kPolicy = "O:BAG:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";
constexpr std::string_view kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

TEST(BootWitness, TheRecordIsTheMagicVersionWordsAndTheirDomainDigest) {
  // Every byte of the two words is different, so a swapped word or a wrong byte order shows. Both
  // are stored little-endian: 0x0102030405060708 becomes 8, 7, 6, 5, 4, 3, 2, 1.
  const BootIdentity identity{0x0102030405060708ull, 0x1112131415161718ull};
  const auto record = build_boot_witness_record(identity);
  const std::array<std::uint8_t, 24> head = {'Q', 'V', 'P', 'B', 1, 0, 0, 0,
                                             8, 7, 6, 5, 4, 3, 2, 1,
                                             0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), record.begin()));
  // The digest covers the 24 bytes before it and is itself 32 bytes, which makes a record of 56.
  // The length is passed explicitly because the head contains zero bytes.
  const auto digest = platform::sha256_with_domain(
      kBootWitnessDomain, std::string_view(reinterpret_cast<const char*>(head.data()), 24));
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), record.begin() + 24));
}

TEST(BootWitness, IsMadeOnceAndFoundAgainUntilTheMachineRestarts) {
  test::TemporaryMachine machine;
  // With false the call only looks. It must not make the witness, or the next step would find one
  // instead of making it.
  auto missing = ensure_boot_witness(false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), MigrationError::Untrusted);

  auto made = ensure_boot_witness(true);
  ASSERT_TRUE(made.ok()) << made.error().debug();
  const auto identity = made.value().identity();
  // Two zero words are not a valid identity, as the zero words case further down shows.
  EXPECT_FALSE(identity.word1 == 0 && identity.word2 == 0);
  // The stored bytes are kept here so that the later call with true can be shown to have left them
  // alone, not merely to have returned an equal identity.
  const auto record = platform::reg_query_value(witness_key(), kBootWitnessValueName);
  ASSERT_TRUE(record.ok());
  auto found = ensure_boot_witness(false);
  ASSERT_TRUE(found.ok()) << found.error().debug();
  EXPECT_EQ(found.value().identity(), identity);
  auto kept = ensure_boot_witness(true);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value().identity(), identity);
  auto unchanged = platform::reg_query_value(witness_key(), kBootWitnessValueName);
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(unchanged.value().data, record.value().data);
  auto rechecked = recheck_boot_witness(made.value());
  ASSERT_TRUE(rechecked.ok());
  EXPECT_EQ(rechecked.value(), identity);

  // The witness must be gone after this, which is what makes it proof of one boot. Looking for it
  // fails just as it did before it was first made.
  ASSERT_TRUE(platform::simulate_restart(machine.root()).ok());
  auto after = ensure_boot_witness(false);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), MigrationError::Untrusted);
  // The object made before the restart does not bring its witness back; a recheck needs the key to
  // be there still.
  EXPECT_FALSE(recheck_boot_witness(made.value()).ok());
  auto fresh = ensure_boot_witness(true);
  ASSERT_TRUE(fresh.ok()) << fresh.error().debug();
  // A new boot must get a new identity, or evidence bound to the old one would still match.
  EXPECT_NE(fresh.value().identity(), identity);
}

TEST(BootWitness, ARecordNotExactlyAsWrittenIsEvidence) {
  // This record has the right length and a matching digest, so only a test of the words themselves
  // can refuse it.
  const std::vector<std::uint8_t> zero_words = [] {
    const auto r = build_boot_witness_record({0, 0});
    return std::vector<std::uint8_t>(r.begin(), r.end());
  }();
  struct Case {
    const char* name;
    // Each change receives the live witness key and a copy of the good record, so it damages one
    // thing and leaves the rest as written.
    std::function<void(const RegistryKey&, std::vector<std::uint8_t>)> change;
  };
  const Case cases[] = {
      {"55 bytes",
       [](const RegistryKey& k, std::vector<std::uint8_t> r) {
         r.pop_back();
         ASSERT_TRUE(platform::reg_set_value(k, kBootWitnessValueName, reg::kRegBinary, r).ok());
       }},
      {"57 bytes",
       [](const RegistryKey& k, std::vector<std::uint8_t> r) {
         r.push_back(0);
         ASSERT_TRUE(platform::reg_set_value(k, kBootWitnessValueName, reg::kRegBinary, r).ok());
       }},
      {"another type",
       [](const RegistryKey& k, std::vector<std::uint8_t> r) {
         // The bytes are intact and only the value type differs, so the type has to be checked
         // apart from the content.
         ASSERT_TRUE(platform::reg_set_value(k, kBootWitnessValueName, 4, r).ok());
       }},
      {"zero words",
       [&](const RegistryKey& k, std::vector<std::uint8_t>) {
         ASSERT_TRUE(
             platform::reg_set_value(k, kBootWitnessValueName, reg::kRegBinary, zero_words).ok());
       }},
      {"a digest byte changed",
       [](const RegistryKey& k, std::vector<std::uint8_t> r) {
         // Byte 40 lies within the digest, which fills bytes 24 to 55, so the words still read
         // correctly and only the comparison of digests fails.
         r[40] ^= 1;
         ASSERT_TRUE(platform::reg_set_value(k, kBootWitnessValueName, reg::kRegBinary, r).ok());
       }},
      {"a second value",
       [](const RegistryKey& k, std::vector<std::uint8_t> r) {
         // The good record stays in place here. The key may hold that one value and nothing else.
         ASSERT_TRUE(platform::reg_set_value(k, "Other", reg::kRegBinary, r).ok());
       }},
      {"a subkey",
       [](const RegistryKey& k, std::vector<std::uint8_t>) {
         // The subkey is volatile because Windows does not allow a stable key below a volatile
         // one.
         ASSERT_TRUE(
             platform::reg_create_key(k, "Sub", reg::kOptionVolatile, reg::kKeyAllAccess, nullptr)
                 .ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case keeps the damage of one from reaching the next.
    test::TemporaryMachine machine;
    auto made = ensure_boot_witness(true);
    ASSERT_TRUE(made.ok());
    auto record = platform::reg_query_value(witness_key(), kBootWitnessValueName);
    ASSERT_TRUE(record.ok());
    c.change(witness_key(), record.value().data);
    auto again = ensure_boot_witness(false);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), MigrationError::Evidence);
    // The recheck must reach the same verdict as a fresh look, although it starts from an object
    // obtained while the record was good.
    auto rechecked = recheck_boot_witness(made.value());
    ASSERT_FALSE(rechecked.ok());
    EXPECT_EQ(rechecked.error(), MigrationError::Evidence);
  }
}

TEST(BootWitness, AnotherValidIdentityIsBindingOnRecheck) {
  test::TemporaryMachine machine;
  auto made = ensure_boot_witness(true);
  ASSERT_TRUE(made.ok());
  auto identity = made.value().identity();
  // One changed bit gives another identity, and the record is then built anew with a digest that
  // fits. It is therefore well formed, and the refusal is Binding where a damaged record would
  // give Evidence.
  identity.word1 ^= 1;
  const auto other = build_boot_witness_record(identity);
  ASSERT_TRUE(
      platform::reg_set_value(witness_key(), kBootWitnessValueName, reg::kRegBinary, other).ok());
  auto rechecked = recheck_boot_witness(made.value());
  ASSERT_FALSE(rechecked.ok());
  EXPECT_EQ(rechecked.error(), MigrationError::Binding);
}

TEST(BootWitness, ADeletedWitnessIsNotReachedThroughTheHeldKey) {
  test::TemporaryMachine machine;
  auto made = ensure_boot_witness(true);
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(platform::reg_delete_key(installer(), kBootWitnessKeyName).ok());
  // A second witness now stands at the same path, so the recheck cannot fail merely because the
  // path is empty. The object made first belongs to the deleted key and must not pass for the new
  // one.
  ASSERT_TRUE(ensure_boot_witness(true).ok());
  auto rechecked = recheck_boot_witness(made.value());
  ASSERT_FALSE(rechecked.ok());
  EXPECT_EQ(rechecked.error(), MigrationError::Untrusted);
}

TEST(BootWitness, KeysThatAreNotTheProductsOwnAreRefused) {
  const auto policy = security(kPolicy);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    MigrationError expected;
  };
  // Only the stable witness is Evidence, since there the keys above it are acceptable and the
  // witness is what is wrong. The other cases fail on a key above the witness and give Untrusted.
  const Case cases[] = {
      {"a witness that is not volatile",
       [&] {
         // All three keys get the accepted policy, which leaves the missing volatile option as the
         // only difference.
         auto q = platform::reg_create_key(software(), "Quorvan", reg::kOptionNonVolatile,
                                           reg::kKeyAllAccess, &policy);
         ASSERT_TRUE(q.ok());
         auto i = platform::reg_create_key(q.value().key, "Installer-Gen2",
                                           reg::kOptionNonVolatile, reg::kKeyAllAccess, &policy);
         ASSERT_TRUE(i.ok());
         ASSERT_TRUE(platform::reg_create_key(i.value().key, kBootWitnessKeyName,
                                              reg::kOptionNonVolatile, reg::kKeyAllAccess, &policy)
                         .ok());
       },
       MigrationError::Evidence},
      {"a product key that is a link",
       [&] {
         // The link must be refused as it stands. Following it would let the witness be made under
         // a key of someone else's choosing.
         auto q = platform::reg_create_key(software(), "Quorvan", reg::kOptionCreateLink,
                                           reg::kKeyAllAccess, &policy);
         ASSERT_TRUE(q.ok());
         const std::string target = "\\Registry\\Machine\\SOFTWARE\\Elsewhere";
         const std::vector<std::uint8_t> bytes(target.begin(), target.end());
         ASSERT_TRUE(
             platform::reg_set_value(q.value().key, "SymbolicLinkValue", reg::kRegLink, bytes)
                 .ok());
       },
       MigrationError::Untrusted},
      {"a product key owned by TrustedInstaller",
       [&] {
         // The access entries equal those of kPolicy and only the owner differs. The same owner is
         // accepted on SOFTWARE, so the two levels are judged by different rules.
         const std::string sddl = "O:" + std::string(kTrustedInstaller) +
                                  "G:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";
         const auto ti = security(sddl);
         ASSERT_TRUE(platform::reg_create_key(software(), "Quorvan", reg::kOptionNonVolatile,
                                              reg::kKeyAllAccess, &ti)
                         .ok());
       },
       MigrationError::Untrusted},
      {"a product key with a third entry",
       [&] {
         // The third entry grants users no more than reading, yet the product key is refused,
         // because its list must match and not just be harmless.
         const auto third = security("O:BAG:BAD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)");
         ASSERT_TRUE(platform::reg_create_key(software(), "Quorvan", reg::kOptionNonVolatile,
                                              reg::kKeyAllAccess, &third)
                         .ok());
       },
       MigrationError::Untrusted},
      {"SOFTWARE writable by users",
       [&] {
         // The mask 0x20006 includes 0x2 and 0x4, the rights to set values and to create subkeys,
         // so users could plant a product key of their own.
         ASSERT_TRUE(platform::set_key_security(
                         software(), security("O:SYG:SYD:(A;CI;KA;;;SY)(A;CI;0x20006;;;BU)"))
                         .ok());
       },
       MigrationError::Untrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryMachine machine;
    // The keys are arranged before the first call, so the call meets them already there and must
    // refuse them, not repair or replace them.
    c.arrange();
    auto made = ensure_boot_witness(true);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), c.expected);
  }
}

TEST(BootWitness, SoftwareOwnedByTrustedInstallerPasses) {
  test::TemporaryMachine machine;
  const std::string sddl =
      "O:" + std::string(kTrustedInstaller) + "G:SYD:(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)";
  // Here users may read and TrustedInstaller owns the key, both of which would be refused on the
  // product key. Neither lets an ordinary user change SOFTWARE.
  ASSERT_TRUE(platform::set_key_security(software(), security(sddl)).ok());
  auto made = ensure_boot_witness(true);
  ASSERT_TRUE(made.ok()) << made.error().debug();
  EXPECT_TRUE(recheck_boot_witness(made.value()).ok());
}

// The evidence root is judged as it stands: who may change "SOFTWARE" decides, who may read it
// or what is denied does not; nothing is created under it.
TEST(WitnessRegistryRoot, SoftwareThatOnlyTheSystemMayChangePasses) {
  // Only entries that grant change on the key itself count. The creator-owner entry is marked IO,
  // so it applies to subkeys and not to SOFTWARE, and a deny entry grants nothing. Ownership by
  // users is refused even with a strict list, because an owner can rewrite the list.
  const struct {
    const char* name;
    const char* sddl;  // none: the machine root's own
    bool passes;
  } cases[] = {
      {"as the machine root made it", nullptr, true},
      {"users read, creator-owner full only for subkeys",
       "O:SYG:SYD:(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CIIO;KA;;;S-1-3-0)(A;CI;KR;;;BU)", true},
      {"a deny entry for everyone", "O:BAG:SYD:(D;;KA;;;WD)(A;CI;KA;;;SY)(A;CI;KA;;;BA)", true},
      {"users may set values", "O:SYG:SYD:(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;;0x2;;;BU)", false},
      {"users may create subkeys", "O:SYG:SYD:(A;CI;KA;;;SY)(A;;0x4;;;BU)", false},
      {"owned by users", "O:BUG:SYD:(A;CI;KA;;;SY)(A;CI;KA;;;BA)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryMachine machine;
    if (c.sddl != nullptr) {
      ASSERT_TRUE(platform::set_key_security(software(), security(c.sddl)).ok());
    }
    const auto checked = verify_witness_registry_root();
    if (c.passes) {
      EXPECT_TRUE(checked.ok()) << checked.error().debug();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), MigrationError::Untrusted);
    }
    // Checked after passes and refusals alike: the root check may only look, so SOFTWARE must
    // still have no subkeys.
    auto info = platform::reg_query_info_key(software());
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->subkeys, 0u);
  }
}

TEST(WitnessRegistryRoot, AThreadThatImpersonatesIsRefusedBeforeTheRegistryIsRead) {
  test::TemporaryMachine machine;
  // Whoever may change "SOFTWARE" no longer matters once the thread wears another token.
  constexpr std::string_view kPipe = "\\\\.\\pipe\\witness-root-impersonation";
  auto access = platform::object_security_from_sddl("D:P(A;;GA;;;SY)(A;;0x0012019b;;;AU)", 1);
  ASSERT_TRUE(access.ok());
  auto server = platform::NamedPipeServer::create(kPipe, {true, 1, access.value()});
  ASSERT_TRUE(server.ok());
  // One deadline covers opening, connecting, writing and reading, so a stuck pipe fails the test
  // and does not hang it.
  const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<base::Result<platform::NamedPipeClient, std::uint32_t>> client;
  // The client opens on its own thread because connect waits on this one. The optional is written
  // there and read only after the join.
  std::thread opener(
      [&] { client.emplace(platform::NamedPipeClient::open(kPipe, 0xC0000000, soon)); });
  ASSERT_TRUE(server->connect(soon).ok());
  opener.join();
  ASSERT_TRUE(client->ok());
  const std::uint8_t one[] = {1};
  // Windows lets a server impersonate a pipe client only after it has read something from the
  // pipe, so one byte is sent and read first.
  ASSERT_TRUE(client->value().write_all(one, soon).ok());
  std::uint8_t got[1];
  ASSERT_TRUE(server->read_exact(got, soon).ok());
  ASSERT_EQ(platform::impersonate_named_pipe_client(*server), 0u);
  // The result is stored and judged after the revert. A fatal assertion placed between the two
  // would leave the thread with the client's token.
  const auto refused = verify_witness_registry_root();
  EXPECT_TRUE(platform::revert_to_self());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Untrusted);
  // The same check passes once the thread has its own token back, so the token alone caused the
  // refusal.
  EXPECT_TRUE(verify_witness_registry_root().ok());
}

TEST(BootOrigin, TheMarkerMustHoldExactlyTheStoresAnchor) {
  test::TemporaryMachine machine;
  auto store = bootstrap_install_store(testing::id16(200), testing::genesis_record());
  ASSERT_TRUE(store.ok()) << store.error().debug();
  auto anchor = derive_store_anchor(store.value());
  ASSERT_TRUE(anchor.ok());
  const auto marker = machine.root() / "ProgramData" / "Quorvan" / "Installer-Gen2" /
                      "public-boot.origin";
  struct Case {
    std::string bytes;
    std::optional<MigrationError> expected;
  };
  // One byte too few and one trailing newline are both Binding, so the comparison allows no slack
  // at either end. The 4097 byte marker gives Evidence, a different verdict from that for a wrong
  // anchor.
  const Case cases[] = {
      {anchor.value(), std::nullopt},
      {anchor.value().substr(0, anchor.value().size() - 1), MigrationError::Binding},
      {anchor.value() + "\n", MigrationError::Binding},
      {std::string(4097, '['), MigrationError::Evidence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    // The stream is a temporary, so the file is closed at the end of this statement and its bytes
    // are complete before the check reads them. The cases share one marker, which is replaced
    // whole each time.
    std::ofstream(marker, std::ios::binary | std::ios::trunc) << c.bytes;
    std::filesystem::permissions(marker, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write);
    ASSERT_TRUE(quorvan::testing::describe_as_product(marker));
    auto checked = verify_boot_origin_unchanged(store.value());
    if (c.expected) {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), *c.expected);
    } else {
      EXPECT_TRUE(checked.ok()) << checked.error().debug();
    }
  }
}

}  // namespace
}  // namespace quorvan::migration
