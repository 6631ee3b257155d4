/*
 * Checks when a machine counts as free of an earlier product, by changing one thing on a simulated
 * machine and calling verify_fresh_machine. That check covers service names, loaded drivers, the
 * machine identity and the filtering engine, and answers with a single error. Services and faults
 * stay until they are undone, so the order of steps within a test matters. The tests without the
 * fixture give snapshots, names and rename values straight to the functions that judge or read
 * them.
 */
#include "quorvan_migration/plan/public_earlier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/model/filter_engine.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/registry.hpp"
#include "platform/model/service_manager.hpp"
#include "support/machine_identity_fixture.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

class FreshMachineTest : public ::testing::Test {
 protected:
  // The manager must be ready before a client can connect, and the client must be open before a
  // service can be created. Spooler is an ordinary service that the check must pass over, and the
  // identity is laid down because the check reads it too. If an ASSERT fails here, GoogleTest
  // skips the test body.
  void SetUp() override {
    daemon_ = std::make_unique<test::ManagerProcess>(machine_.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(daemon_->ready());
    auto client = platform::ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client.value()));
    ASSERT_TRUE(client_->create_service("Spooler", config()).ok());
    testing::lay_down_machine_identity(machine_.root());
  }
  static platform::ServiceConfig config() {
    platform::ServiceConfig c;
    c.binary_path = "/bin/true";
    return c;
  }
  static void expect_fresh(const std::string& what) {
    auto result = verify_fresh_machine(false);
    EXPECT_TRUE(result.ok()) << what << ": " << result.error().debug();
  }
  // The ASSERT leaves only this helper, so the test goes on after a failure. With allow set, a
  // service named QuorvanInstallResume is no longer refused for its name.
  void expect_refused(bool allow, const MigrationError& error, const std::string& what) {
    auto result = verify_fresh_machine(allow);
    ASSERT_FALSE(result.ok()) << what;
    EXPECT_EQ(result.error(), error) << what << ": " << result.error().debug();
  }

  // Declared first and so destroyed last: the client and the manager process are gone before the
  // machine they work on.
  test::TemporaryMachine machine_;
  std::unique_ptr<test::ManagerProcess> daemon_;
  std::optional<platform::ServiceManagerClient> client_;
};

// Each service is deleted before the next is created, so a refusal can come only from the name
// being tried.
TEST_F(FreshMachineTest, EveryProbedNameAndEveryProductWordIsAnEarlierProduct) {
  expect_fresh("fresh services");
  for (std::string_view name : kEarlierProductServiceNames) {
    ASSERT_TRUE(client_->create_service(name, config()).ok());
    expect_refused(false, MigrationError::plain(Variant::UnsupportedOrigin), std::string(name));
    ASSERT_TRUE(client_->delete_service(name).ok());
  }
  // A product word counts anywhere in a name and in any mix of capitals: inside myQUORVANhelper
  // and OldZiloTap, at the end of xzilo.
  for (const char* name : {"myQUORVANhelper", "OldZiloTap", "xzilo"}) {
    ASSERT_TRUE(client_->create_service(name, config()).ok());
    expect_refused(false, MigrationError::plain(Variant::UnsupportedOrigin), name);
    ASSERT_TRUE(client_->delete_service(name).ok());
  }
  expect_fresh("after removal");
}

TEST_F(FreshMachineTest, TheInstallResumeServiceIsLeftToItsOwnProbe) {
  ASSERT_TRUE(client_->create_service("QuorvanInstallResume", config()).ok());
  expect_refused(false, MigrationError::plain(Variant::UnsupportedOrigin), "not allowed");
  // Allowed: its registration is judged by the Install Resume probe, whose answer is the
  // check's; this one has neither the installed program nor the access list.
  expect_refused(true, MigrationError::plain(Variant::Untrusted), "allowed");
}

TEST_F(FreshMachineTest, ALoadedProductDriverUnderAnotherNameIsAnEarlierProduct) {
  // A kernel driver with an innocent name, loaded from the product's driver image.
  const auto image = machine_.root() / "drivers" / "QuorvanWfpV1Gen2.sys";
  std::filesystem::create_directories(image.parent_path());
  // The service's own name holds no product word, so only the file name of the loaded image can
  // give it away.
  std::filesystem::copy_file(QUORVAN_TEST_SERVICE, image);
  platform::ServiceConfig driver = config();
  driver.binary_path = image.string();
  driver.service_type = platform::service::kKernelDriver;
  ASSERT_TRUE(client_->create_service("ForeignFilter", driver).ok());
  auto started = client_->start_service("ForeignFilter");
  ASSERT_TRUE(started.ok()) << started.error().code;
  ASSERT_TRUE(
      client_
          ->wait_for_state("ForeignFilter", platform::service::kRunning, std::chrono::seconds(30))
          .ok());
  expect_refused(false, MigrationError::plain(Variant::UnsupportedOrigin), "loaded");
  ASSERT_TRUE(client_->stop_service("ForeignFilter").ok());
  ASSERT_TRUE(
      client_
          ->wait_for_state("ForeignFilter", platform::service::kStopped, std::chrono::seconds(30))
          .ok());
  // ForeignFilter is still registered with the same image path, yet the machine is fresh: what
  // counts is the loaded module, not the path of a stopped driver.
  expect_fresh("unloaded");
  // A failed query must not pass for a list without product drivers.
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "NtQuerySystemInformation", 31).ok());
  expect_refused(false, MigrationError::native("NtQuerySystemInformation", 31), "query");
}

TEST_F(FreshMachineTest, ProgramDataMustBeIdentifiedAndTheFilteringNamespaceEmpty) {
  const auto root = machine_.root();
  ASSERT_TRUE(platform::set_injected_fault(root, "GetSystemFirmwareTable.size", 2).ok());
  expect_refused(false, MigrationError::native("GetSystemFirmwareTable(size)", 2), "firmware");
  ASSERT_TRUE(platform::set_injected_fault(root, "GetSystemFirmwareTable.size", std::nullopt).ok());
  // Write access for others is enough to make ProgramData untrusted. It is taken away again below,
  // so that it cannot decide the checks that follow.
  std::filesystem::permissions(root / "ProgramData", std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  expect_refused(false, MigrationError::Untrusted, "writable ProgramData");
  std::filesystem::permissions(root / "ProgramData", std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);

  // A durable admission callout the driver left behind.
  auto engine = platform::filtering::engine_open();
  ASSERT_TRUE(engine.ok());
  platform::filtering::Callout admission;
  admission.key.data1 = 0xA7E2C503;
  admission.key.data2 = 3;
  admission.key.data3 = 4;
  ASSERT_EQ(platform::filtering::callout_add(engine.value(), admission), 0u);
  expect_refused(false, MigrationError::Evidence, "admission callout");
  // The callout has to go before the engine fault is set, and the last check passes only if both
  // are gone.
  ASSERT_EQ(platform::filtering::callout_delete_by_key(engine.value(), admission.key), 0u);
  ASSERT_TRUE(platform::set_injected_fault(root, "FwpmEngineOpen0", 1753).ok());
  expect_refused(false, MigrationError::native("FwpmEngineOpen0.public_absence", 1753), "engine");
  ASSERT_TRUE(platform::set_injected_fault(root, "FwpmEngineOpen0", std::nullopt).ok());
  expect_fresh("all gone");
}

TEST(FreshModuleInspection, DifferingSnapshotsArePending) {
  // The first snapshot is empty and the second holds one module. The difference outweighs the
  // module's name: the answer is PendingOperation, although the driver's name has a product word.
  NativeModuleInspection moved;
  moved.second.product_modules.push_back({"QuorvanWfpV1Dev.sys", "\\SystemRoot\\x.sys"});
  auto judged = judge_fresh_module_inspection(moved);
  ASSERT_FALSE(judged.ok());
  EXPECT_EQ(judged.error(), MigrationError::plain(MigrationError::Variant::PendingOperation));
  EXPECT_TRUE(judge_fresh_module_inspection(NativeModuleInspection{}).ok());
}

TEST_F(FreshMachineTest, ProbeAndEnumerationFailuresAreNative) {
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "OpenServiceW", 5).ok());
  expect_refused(false, MigrationError::native("OpenServiceW.exact-probe", 5), "probe");
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "OpenServiceW", std::nullopt).ok());
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "EnumServicesStatusExW", 8).ok());
  expect_refused(false, MigrationError::native("EnumServicesStatusExW.fresh", 8), "enumeration");
  // The manager goes last, since nothing can be asked of it afterwards. The enumeration fault is
  // still set, but the connection comes first, so its error is the one returned.
  daemon_.reset();
  expect_refused(false, MigrationError::native("OpenSCManagerW", 1722), "no manager");
}

TEST_F(FreshMachineTest, TheEnumerationIsJudgedPageByPage) {
  const auto root = machine_.root();
  for (const char* name : {"Audio", "Browser", "Dhcp"}) {
    ASSERT_TRUE(client_->create_service(name, config()).ok());
  }
  // One name a page: four pages, each continuing where the last ended.
  ASSERT_TRUE(platform::set_injected_fault(root, "EnumServicesStatusExW.entries", 1).ok());
  expect_fresh("one name a page");
  // This is the fifth service, so at one name a page the check has to go on through all the pages
  // to meet it.
  ASSERT_TRUE(client_->create_service("ZZQuorvanLast", config()).ok());
  expect_refused(false, MigrationError::plain(Variant::UnsupportedOrigin),
                 "product on the last page");
  ASSERT_TRUE(client_->delete_service("ZZQuorvanLast").ok());
  // A resume handle that does not move would bring the same page without end, and more data
  // without entries would never get further either. Both are refused as Evidence rather than asked
  // for again.
  ASSERT_TRUE(platform::set_injected_fault(root, "EnumServicesStatusExW.stuck", 1).ok());
  expect_refused(false, MigrationError::Evidence, "resume handle unchanged");
  ASSERT_TRUE(platform::set_injected_fault(root, "EnumServicesStatusExW.stuck", std::nullopt).ok());
  ASSERT_TRUE(platform::set_injected_fault(root, "EnumServicesStatusExW.entries", 0).ok());
  expect_refused(false, MigrationError::Evidence, "more data without entries");
}

TEST(EnumeratedServiceNames, AreJudgedAcrossPages) {
  // The set carries the names from one call to the next, which is how a repeat on a later page is
  // noticed.
  std::set<std::string> seen;
  ASSERT_TRUE(judge_enumerated_service_names({"Spooler", "quorvaninstallresume"}, true, seen).ok());
  // Service names are unique without regard to case: a repeat on a later page is inconsistent.
  auto repeat = judge_enumerated_service_names({"SPOOLER"}, true, seen);
  ASSERT_FALSE(repeat.ok());
  EXPECT_EQ(repeat.error(), MigrationError::plain(Variant::Evidence));
  std::set<std::string> fresh;
  // Only the whole name is exempt, in any case of letters; with one letter more the product word
  // decides again. The new set keeps names from the calls above from counting as repeats.
  auto longer = judge_enumerated_service_names({"QuorvanInstallResumeX"}, true, fresh);
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error(), MigrationError::plain(Variant::UnsupportedOrigin));
  auto not_text = judge_enumerated_service_names({std::string("a\xff")}, false, fresh);
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error(), MigrationError::plain(Variant::Evidence));
}

TEST(PendingRenames, EveryPieceBetweenNulsIsAnEntry) {
  // Three NULs cut the value into four pieces: A, B and two empty ones. Windows keeps these
  // entries in pairs, where an empty second name means delete, so dropping an empty piece would
  // shift the pairs after it. The length 5 is given because the string would otherwise end at its
  // first NUL.
  const std::u16string value(u"A\0B\0\0", 5);
  EXPECT_EQ(split_pending_renames(value), (std::vector<std::string>{"A", "B", "", ""}));
  // A surrogate without its partner has no UTF-8 form and becomes U+FFFD, the bytes EF BF BD,
  // instead of an error.
  const std::u16string lone(u"x\xD800", 2);
  EXPECT_EQ(split_pending_renames(lone), (std::vector<std::string>{"x\xEF\xBF\xBD"}));
}

TEST(PendingRenames, BothValuesAreReadInOrder) {
  test::TemporaryMachine machine;
  constexpr std::string_view kKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  // Registry text is UTF-16 with the low byte first: A, 0x0041, becomes 41 00.
  auto multi = [](std::u16string text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t u : text) {
      bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
  };
  auto none = read_pending_file_renames();  // no key at all
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  // The second value's entries come after the first's, even with the first missing.
  ASSERT_TRUE(platform::set_registry_value(machine.root(), kKey, "PendingFileRenameOperations2",
                                           platform::registry::kRegMultiSz,
                                           multi(std::u16string(u"\\??\\C:\\b\0\0", 10)))
                  .ok());
  auto second = read_pending_file_renames();
  ASSERT_TRUE(second.ok());
  // The value's 10 units are 8 characters and two NULs, hence one name and two empty pieces.
  EXPECT_EQ(second.value(), (std::vector<std::string>{"\\??\\C:\\b", "", ""}));
  ASSERT_TRUE(platform::set_registry_value(machine.root(), kKey, "PendingFileRenameOperations",
                                           platform::registry::kRegMultiSz,
                                           multi(std::u16string(u"A\0B\0\0", 5)))
                  .ok());
  auto both = read_pending_file_renames();
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both.value(), (std::vector<std::string>{"A", "B", "", "", "\\??\\C:\\b", "", ""}));

  ASSERT_TRUE(platform::set_registry_value(machine.root(), kKey, "PendingFileRenameOperations",
                                           platform::registry::kRegSz, multi(u"A"))
                  .ok());
  // The second value is still sound, but a first value of the wrong type fails the whole reading.
  auto wrong_type = read_pending_file_renames();
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_EQ(wrong_type.error(), MigrationError::plain(Variant::Evidence));

  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "RegQueryValueExW", 5).ok());
  auto query = read_pending_file_renames();
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error(), MigrationError::native("RegQueryValueExW.pending_renames", 5));
  // The query fault is still set. The open error is the one returned because the key is opened
  // before a value is asked for.
  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "RegOpenKeyExW", 5).ok());
  auto open = read_pending_file_renames();
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error(), MigrationError::native("RegOpenKeyExW.earlier_entry", 5));
}

}  // namespace
}  // namespace quorvan::migration
