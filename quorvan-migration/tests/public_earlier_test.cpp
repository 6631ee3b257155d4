#include "quorvan_migration/public_earlier.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/machine_root.hpp"
#include "platform/service_manager.hpp"
#include "testing/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

class FreshMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<test::ManagerProcess>(machine_.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(daemon_->ready());
    auto client = platform::ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client.value()));
    ASSERT_TRUE(client_->create_service("Spooler", config()).ok());
  }
  static platform::ServiceConfig config() {
    platform::ServiceConfig c;
    c.binary_path = "/bin/true";
    return c;
  }
  void expect_refused(bool allow, const MigrationError& error, const std::string& what) {
    auto result = verify_fresh_machine(allow);
    ASSERT_FALSE(result.ok()) << what;
    EXPECT_EQ(result.error(), error) << what << ": " << result.error().debug();
  }

  test::TemporaryMachine machine_;
  std::unique_ptr<test::ManagerProcess> daemon_;
  std::optional<platform::ServiceManagerClient> client_;
};

const MigrationError kNotJudgedHere =
    MigrationError::contract_absent("loaded_native_module_inspection_unavailable");

TEST_F(FreshMachineTest, EveryProbedNameAndEveryProductWordIsAnEarlierProduct) {
  // Services pass; the checks after them are not on this platform and say so.
  expect_refused(false, kNotJudgedHere, "fresh services");
  for (std::string_view name : kEarlierProductServiceNames) {
    ASSERT_TRUE(client_->create_service(name, config()).ok());
    expect_refused(false, MigrationError::plain(Variant::UnsupportedOrigin), std::string(name));
    ASSERT_TRUE(client_->delete_service(name).ok());
  }
  for (const char* name : {"myQUORVANhelper", "OldZiloTap", "xzilo"}) {
    ASSERT_TRUE(client_->create_service(name, config()).ok());
    expect_refused(false, MigrationError::plain(Variant::UnsupportedOrigin), name);
    ASSERT_TRUE(client_->delete_service(name).ok());
  }
  expect_refused(false, kNotJudgedHere, "after removal");
}

TEST_F(FreshMachineTest, TheInstallResumeServiceIsLeftToItsOwnProbe) {
  ASSERT_TRUE(client_->create_service("QuorvanInstallResume", config()).ok());
  expect_refused(false, MigrationError::plain(Variant::UnsupportedOrigin), "not allowed");
  // Allowed: its registration is judged by the recovery tool's probe (not built into this
  // library yet), whose answer is the check's.
  expect_refused(true,
                 MigrationError::contract_absent("install_resume_service_verification_unavailable"),
                 "allowed");
}

TEST_F(FreshMachineTest, ProbeAndEnumerationFailuresAreNative) {
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "OpenServiceW", 5).ok());
  expect_refused(false, MigrationError::native("OpenServiceW.exact-probe", 5), "probe");
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "OpenServiceW", std::nullopt).ok());
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "EnumServicesStatusExW", 8).ok());
  expect_refused(false, MigrationError::native("EnumServicesStatusExW.fresh", 8), "enumeration");
  daemon_.reset();
  expect_refused(false, MigrationError::native("OpenSCManagerW", 1722), "no manager");
}

TEST(EnumeratedServiceNames, AreJudgedAcrossPages) {
  std::set<std::string> seen;
  ASSERT_TRUE(judge_enumerated_service_names({"Spooler", "quorvaninstallresume"}, true, seen).ok());
  // Service names are unique without regard to case: a repeat on a later page is inconsistent.
  auto repeat = judge_enumerated_service_names({"SPOOLER"}, true, seen);
  ASSERT_FALSE(repeat.ok());
  EXPECT_EQ(repeat.error(), MigrationError::plain(Variant::Evidence));
  std::set<std::string> fresh;
  auto longer = judge_enumerated_service_names({"QuorvanInstallResumeX"}, true, fresh);
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error(), MigrationError::plain(Variant::UnsupportedOrigin));
  auto not_text = judge_enumerated_service_names({std::string("a\xff")}, false, fresh);
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error(), MigrationError::plain(Variant::Evidence));
}

TEST(PendingRenames, EveryPieceBetweenNulsIsAnEntry) {
  const std::u16string value(u"A\0B\0\0", 5);
  EXPECT_EQ(split_pending_renames(value), (std::vector<std::string>{"A", "B", "", ""}));
  const std::u16string lone(u"x\xD800", 2);
  EXPECT_EQ(split_pending_renames(lone), (std::vector<std::string>{"x\xEF\xBF\xBD"}));
  auto read = read_pending_file_renames();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), MigrationError::contract_absent("session_manager_registry_unavailable"));
}

}  // namespace
}  // namespace quorvan::migration
