/*
 * Runs the driver-package reads, the package lookup of the removal and the plain predicates on
 * package data. The fixture builds a temporary machine whose driver store, published INF folder
 * and DismApi.dll are text files, so a test sets its scene by writing files or by injecting a
 * fault under an operation name. A read answers with a value or with a failure whose operation
 * string names the step or rule that stopped it, and the tests compare that string exactly. Log
 * files in the evidence folder and the count of loaded libraries outlive a single read, so the
 * tests use them to see how far a read got and what it left behind.
 */
#include "quorvan_migration/operations/traffic_package.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/model/driver_store.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/removal/removal_context.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;

// Written as the content of DismApi.dll, one entry point per line. A name left out makes the
// lookup fail: without DismDelete the read stops at GetProcAddress(DismDelete).
constexpr const char* kAllEntryPoints =
    "DismInitialize\nDismShutdown\nDismOpenSession\nDismCloseSession\nDismGetDrivers\n"
    "DismGetDriverInfo\nDismDelete\n";
// Win32 error 32 in HRESULT form: 0x8007 in the upper half, 0x0020 in the lower. It is unsigned
// because fault() takes unsigned codes; the failure record holds the same bits as a signed number.
constexpr std::uint32_t kSharingViolationHresult = 0x80070020;

// The defaults give an INF that is_product_driver_package accepts once it is published under an
// OEM name. DriverVer puts the month first, so 12/01/2026 reads back with 2026 in date[0].
std::string product_inf(std::string_view provider = "Quorvan",
                        std::string_view version = "2.1.0.0") {
  return "[Version]\nSignature=\"$WINDOWS NT$\"\nClass=System\n"
         "ClassGuid={4d36e97d-e325-11ce-bfc1-08002be10318}\nProvider=" +
         std::string(provider) + "\nCatalogFile=QuorvanWfpV1Gen2.cat\nDriverVer=12/01/2026," +
         std::string(version) + "\n";
}

// Gives each test its own machine root with an evidence folder and one in-box package, so a read
// that should find nothing still has a package to pass over.
class DriverInventoryTest : public ::testing::Test {
 protected:
  // A test may call this again in its body to start over: emplace() destroys the former machine
  // before it builds the next. It has to come first, because root() dereferences the optional.
  void SetUp() override {
    machine_.emplace();
    system_ = root() / "Windows" / "System32";
    fs::create_directories(system_);
    write(system_ / "DismApi.dll", kAllEntryPoints);
    evidence_ = (root() / "ProgramData" / "Quorvan" / "Installer-Gen2" /
                 std::string(kPublicInstallEvidence))
                    .string();
    // The evidence folder must exist before a read; a missing one is refused with
    // protected_dism_evidence_directory. A failed ASSERT in SetUp keeps the test body from
    // running.
    ASSERT_TRUE(platform::ProtectedDirectory::open_creating(evidence_).ok());
    // Every real store holds in-box packages besides the product's.
    publish("machine.inf", "machine.inf_amd64_1", "machine.inf",
            "[Version]\nClass=System\nProvider=Microsoft\nDriverVer=06/21/2006,10.0.1.0\n");
  }

  const fs::path& root() const { return machine_->root(); }
  // Replaces a file that is already there, which is how a later test swaps the library's content.
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read, and binary mode keeps the line ends as given.
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A package staged in the store and published under `published`; returns its store INF path.
  std::string publish(const std::string& published, const std::string& folder,
                      const std::string& inf_name, const std::string& inf) {
    const fs::path store_inf = system_ / "DriverStore" / "FileRepository" / folder / inf_name;
    write(store_inf, inf);
    write(root() / "Windows" / "INF" / published, inf);
    fs::path record = root() / "Windows" / "INF" / published;
    // replace_extension changes record in place, so for oem7.inf this writes oem7.pnf beside it.
    // Its text, such as p7/QuorvanWfpV1Gen2.inf, ties the published name to its store folder.
    write(record.replace_extension(".pnf"), folder + "/" + inf_name);
    return store_inf.string();
  }
  // Packages made here have the same INF name and text and differ in folder and published name,
  // which is what the tests for duplicates and for the upper bound need.
  std::string publish_product(const std::string& published, const std::string& folder) {
    return publish(published, folder, "QuorvanWfpV1Gen2.inf", product_inf());
  }
  // Counts by prefix and exact length: 18 characters of prefix, 32 in the middle and 4 at the end,
  // 54 together. A name of another length is not counted.
  std::size_t log_files() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(evidence_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("dism-package-read-", 0) == 0 && name.size() == 18 + 32 + 4) ++n;
    }
    return n;
  }
  // A failed ASSERT leaves this helper and not the test that called it; the failure is recorded
  // and the test runs on.
  void fault(std::string_view operation, std::optional<std::uint32_t> code) {
    ASSERT_TRUE(platform::set_injected_fault(root(), operation, code).ok());
  }

  // Optional so that SetUp() can build the machine late and replace it.
  std::optional<test::TemporaryMachine> machine_;
  fs::path system_;
  std::string evidence_;
};

TEST_F(DriverInventoryTest, ThePublishedProductPackageIsFoundByEveryRead) {
  const std::string store_inf = publish_product("oem7.inf", "quorvanwfpv1gen2.inf_amd64_ab");

  auto unique = find_unique_installed_package(store_inf, evidence_);
  ASSERT_TRUE(unique.ok()) << dism_failure_json(unique.error());
  EXPECT_EQ(unique.value().published_name, "oem7.inf");
  // The original file name is the whole store path, not the bare INF name.
  EXPECT_EQ(unique.value().original_file_name, store_inf);
  EXPECT_EQ(unique.value().driver_count, 1u);
  EXPECT_TRUE(is_product_driver_package(unique.value()));
  EXPECT_EQ(unique.value().date[0], 2026u);

  // The published name is matched without regard to case. The record comes back in the store's
  // spelling, or the comparison with the first read would fail.
  auto exact = read_exact_published_package(store_inf, "OEM7.INF", evidence_);
  ASSERT_TRUE(exact.ok()) << dism_failure_json(exact.error());
  EXPECT_EQ(exact.value(), unique.value());

  // This read searches by INF name instead of by path and returns a list, so one match is a list
  // of one.
  auto candidates = read_exact_store_candidates(kProductInfName, evidence_);
  ASSERT_TRUE(candidates.ok()) << dism_failure_json(candidates.error());
  ASSERT_EQ(candidates.value().size(), 1u);
  EXPECT_EQ(candidates.value()[0], unique.value());

  auto present = inventory_driver_packages(store_inf, "oem7.inf", evidence_);
  ASSERT_TRUE(present.ok());
  // The answer is true when the package is gone, so false here means it is still present.
  EXPECT_FALSE(present.value());
  // The same path written with the other separator names the same package.
  std::string other = store_inf;
  std::replace(other.begin(), other.end(), '/', '\\');
  // The replacement also turned the leading slash around. Putting it back leaves the path starting
  // as before, with the inner separators alone changed.
  other.front() = '/';
  auto also_present = inventory_driver_packages(other, "OEM7.INF", evidence_);
  ASSERT_TRUE(also_present.ok());
  EXPECT_FALSE(also_present.value());

  auto fresh = check_fresh_product_package(evidence_);
  // The package that makes the reads above succeed is what makes this check fail: it passes only
  // when no trace of the product is in the store.
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().operation, "fresh_product_package_conflict");
  // One log file per read, left in place.
  EXPECT_EQ(log_files(), 6u);
  // rfind with position 0 tests for a prefix: it returns 0 only when the text starts there.
  EXPECT_EQ(fresh.error().log_path->rfind(evidence_ + "/dism-package-read-", 0), 0u);
}

TEST_F(DriverInventoryTest, TheInventoryTellsPresentAbsentAndReused) {
  const std::string repository = (system_ / "DriverStore" / "FileRepository").string();
  // Nothing is ever written to this folder, so the path stands for a package that has already left
  // the store.
  const std::string gone = repository + "/quorvanwfpv1gen2.inf_amd64_old/QuorvanWfpV1Gen2.inf";
  auto absent = inventory_driver_packages(gone, "oem7.inf", evidence_);
  ASSERT_TRUE(absent.ok()) << dism_failure_json(absent.error());
  EXPECT_TRUE(absent.value());

  // oem7.inf now belongs to another package of the product's INF name.
  publish_product("oem7.inf", "quorvanwfpv1gen2.inf_amd64_new");
  // The published name is in use but leads to another store folder. Answering absent would hide
  // the new package and answering present would confuse it with the old one, so the read fails
  // instead.
  auto reused = inventory_driver_packages(gone, "oem7.inf", evidence_);
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error().operation, "published_package_identity_reused_or_changed");

  // The count is taken just before the call, so an unchanged number shows that the refused read
  // created no log.
  const std::size_t logs = log_files();
  auto not_oem = inventory_driver_packages(gone, "driver.inf", evidence_);
  ASSERT_FALSE(not_oem.ok());
  EXPECT_EQ(not_oem.error().operation, "exact_previous_published_identity_required");
  EXPECT_FALSE(not_oem.error().log_path);
  EXPECT_EQ(log_files(), logs);  // refused before the servicing API was touched
}

TEST_F(DriverInventoryTest, StoreInfPathsMustBeTheProductsInfInAPackageFolder) {
  const std::string repository = (system_ / "DriverStore" / "FileRepository").string();
  // A null refusal marks a path that must be accepted and returned unchanged.
  const struct {
    std::string path;
    const char* refusal;
  } cases[] = {
      {repository + "/pkg/quorvanwfpv1gen2.INF", nullptr},
      {repository + "/pkg/deeper/QuorvanWfpV1Gen2.inf", "exact_driver_store_parent_required"},
      {repository + "/QuorvanWfpV1Gen2.inf", "exact_driver_store_parent_required"},
      {"Windows/System32/DriverStore/FileRepository/pkg/QuorvanWfpV1Gen2.inf",
       "exact_store_inf_path_required"},
      {repository + "/pkg/QuorvanWfpV1Gen2.inf.bak", "exact_store_inf_path_required"},
      {repository + "/pkg/", "exact_store_inf_path_required"},
      {repository + "/pkg/QuorvanWfpV1Gen2.in\xff", "exact_store_inf_path_required"},
  };
  // The rule wants an absolute path, exactly one folder between FileRepository and the INF, and
  // the product's INF name in any case. Folder pkg is never created, so the accepted path shows
  // that the file need not exist. The last path ends in byte 0xff, which cannot occur in UTF-8.
  for (const auto& c : cases) {
    auto checked = check_exact_store_inf_path(c.path);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(checked.ok()) << c.path;
      EXPECT_EQ(checked.value(), c.path);
    } else {
      ASSERT_FALSE(checked.ok()) << c.path;
      EXPECT_EQ(checked.error().operation, c.refusal) << c.path;
    }
  }
  fault("GetSystemDirectoryW", 5);
  // This path would pass otherwise, so the failure comes from looking up the system folder. The
  // injected code arrives in windows_error.
  auto no_system = check_exact_store_inf_path(repository + "/pkg/QuorvanWfpV1Gen2.inf");
  ASSERT_FALSE(no_system.ok());
  EXPECT_EQ(no_system.error().operation, "GetSystemDirectoryW");
  EXPECT_EQ(no_system.error().windows_error, 5u);
}

TEST_F(DriverInventoryTest, UniquePackageNeedsExactlyOne) {
  const std::string repository = (system_ / "DriverStore" / "FileRepository").string();
  const std::string store_inf = repository + "/pkg/QuorvanWfpV1Gen2.inf";
  auto none = find_unique_installed_package(store_inf, evidence_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().operation, "unique_exact_installed_package_required");
  // A package published under a name that is not an OEM name is not the product's.
  publish("quorvan.inf", "pkg", "QuorvanWfpV1Gen2.inf", product_inf());
  // The store path matches this time, so the published name is what rules the package out. The
  // refusal is the same as for no package at all.
  auto in_box = find_unique_installed_package(store_inf, evidence_);
  ASSERT_FALSE(in_box.ok());
  EXPECT_EQ(in_box.error().operation, "unique_exact_installed_package_required");
}

TEST_F(DriverInventoryTest, TheRemovalFindsTheOneProductPackageOfItsNamespace) {
  // Digests that differ in their first byte show which places of the table end up in the result.
  auto digest = [](std::uint8_t first) {
    Digest32 d{};
    d[0] = first;
    return d;
  };
  const RemovalContext context{evidence_, {digest(1), digest(2), digest(3), digest(4), digest(5)}};
  auto none = find_driver_package(context);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), MigrationError::Evidence);

  // Published in capitals on purpose: the package found below carries the name in lower case.
  const std::string store_inf = publish_product("OEM7.INF", "quorvanwfpv1gen2.inf_amd64_ab");
  auto found = find_driver_package(context);
  ASSERT_TRUE(found.ok()) << found.error().debug();
  // The package takes the third, fourth and fifth digest of the table; the first two do not belong
  // to it.
  EXPECT_EQ(found.value(), (Package{store_inf, "oem7.inf", {digest(3), digest(4), digest(5)}}));
  // The package is the namespace's only with the table's artifacts.
  const RemovalContext short_table{evidence_, {digest(1), digest(2), digest(3), digest(4)}};
  // With four digests the fifth place is missing. The store still holds the package, so the error
  // is Binding and not the Evidence of a search that found none.
  auto unmatched = find_driver_package(short_table);
  ASSERT_FALSE(unmatched.ok());
  EXPECT_EQ(unmatched.error(), MigrationError::Binding);

  publish_product("oem8.inf", "quorvanwfpv1gen2.inf_amd64_cd");
  // With two matching packages the lookup does not pick one; it fails as it does with none.
  auto two = find_driver_package(context);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error(), MigrationError::Evidence);

  // A failed read leaves one diagnostic line with its record.
  fault("DismInitialize", 0x80004005);
  ::testing::internal::CaptureStderr();
  auto failed = find_driver_package(context);
  // Ends the capture, so it has to run before an ASSERT that could leave the test.
  const std::string line = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), MigrationError::Evidence);
  // The raw string closes at the parenthesis and quote, so the compared text stops right after
  // "DismInitialize(" and leaves open what stands between the parentheses.
  EXPECT_EQ(line.rfind(R"({"public_removal_package_error":{"operation":"DismInitialize()", 0), 0u)
      << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST_F(DriverInventoryTest, CandidatesAreBoundedAndNeedTheCompiledName) {
  // The name must equal kProductInfName letter for letter, unlike in the store path check, where
  // case does not matter.
  auto other_case = read_exact_store_candidates("quorvanwfpv1gen2.inf", evidence_);
  ASSERT_FALSE(other_case.ok());
  EXPECT_EQ(other_case.error().operation, "compiled_original_inf_name_required");
  ASSERT_TRUE(other_case.error().log_path);  // refused after the session opened
  EXPECT_EQ(log_files(), 1u);

  auto empty = read_exact_store_candidates(kProductInfName, evidence_);
  // No candidate is a valid, empty answer here, while find_unique_installed_package treats it as a
  // failure.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());

  // Fills the store up to the bound. 64 packages are still returned; the 65th makes the whole read
  // fail instead of cutting the list short.
  for (int i = 1; i <= 64; ++i) {
    publish_product("oem" + std::to_string(i) + ".inf", "p" + std::to_string(i));
  }
  auto all = read_exact_store_candidates(kProductInfName, evidence_);
  ASSERT_TRUE(all.ok()) << dism_failure_json(all.error());
  EXPECT_EQ(all.value().size(), 64u);
  publish_product("oem65.inf", "p65");
  auto over = read_exact_store_candidates(kProductInfName, evidence_);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().operation, "bounded_exact_store_package_candidates_required");
}

TEST_F(DriverInventoryTest, TheFreshCheckFindsProductAndEarlierEditionWords) {
  ASSERT_TRUE(check_fresh_product_package(evidence_).ok());
  // Neither the class nor the INF name is the product's. The provider alone gives it away, as a
  // word inside a longer name and in other case.
  publish("oem2.inf", "net", "network.inf",
          "[Version]\nClass=Net\nProvider=QUORVAN Labs\nDriverVer=01/01/2020,1.0.0.0\n");
  auto provider = check_fresh_product_package(evidence_);
  ASSERT_FALSE(provider.ok());
  EXPECT_EQ(provider.error().operation, "fresh_product_package_conflict");

  // Starts a new machine, since the package above would cause the conflict by itself and hide what
  // the next one proves.
  SetUp();
  // The provider says nothing about the product, so the conflict has to come from the INF's own
  // name.
  publish("oem3.inf", "old", "ZiloFilter.inf",
          "[Version]\nClass=Net\nProvider=Someone\nDriverVer=01/01/2020,1.0.0.0\n");
  auto earlier = check_fresh_product_package(evidence_);
  ASSERT_FALSE(earlier.ok());
  EXPECT_EQ(earlier.error().operation, "fresh_product_package_conflict");
}

TEST(ProductDriverPackage, CarriesTheExactIdentity) {
  // The class name and class GUID are in capitals, unlike in product_inf(), and still match. The
  // date is left at zero, so it is not part of the identity.
  DriverStorePackage product{"oem7.inf", "C:\\x\\QuorvanWfpV1Gen2.inf", false, "q.cat", "SYSTEM",
                             "{4D36E97D-E325-11CE-BFC1-08002BE10318}", false, 2, "Quorvan", {},
                             {2, 1, 0, 0}, 1};
  EXPECT_TRUE(is_product_driver_package(product));
  // Each change is made to a new copy, so one field at a time decides the result.
  auto with = [&](auto change) {
    DriverStorePackage p = product;
    change(p);
    return is_product_driver_package(p);
  };
  EXPECT_FALSE(with([](auto& p) { p.version = {2, 1, 0, 1}; }));
  // The provider is compared with case, unlike the class name.
  EXPECT_FALSE(with([](auto& p) { p.provider_name = "quorvan"; }));
  EXPECT_FALSE(with([](auto& p) { p.in_box = true; }));
  EXPECT_FALSE(with([](auto& p) { p.class_name = "Net"; }));
  EXPECT_FALSE(with([](auto& p) { p.published_name = "product.inf"; }));

  EXPECT_TRUE(packages_agree(product, product));
  // Agreement ignores the driver count and, in names and paths, letter case and the kind of slash.
  // The date counts down to its eighth number.
  DriverStorePackage detail = product;
  detail.driver_count = 9;
  detail.published_name = "OEM7.INF";
  detail.original_file_name = "c:/X/quorvanwfpv1gen2.inf";
  EXPECT_TRUE(packages_agree(product, detail));
  detail.date[7] = 1;
  EXPECT_FALSE(packages_agree(product, detail));
}

TEST(OemPublishedName, Rules) {
  // One to ten digits between oem and .inf, in any case, with nothing before or after. 1234567890
  // has ten and passes; 12345678901 has eleven and fails.
  for (const char* good : {"oem1.inf", "OEM42.INF", "oem1234567890.inf"}) {
    EXPECT_TRUE(is_oem_published_name(good)) << good;
  }
  for (const char* bad : {"oem.inf", "oem12345678901.inf", "oem4a.inf", "xoem1.inf", "oem1.in"}) {
    EXPECT_FALSE(is_oem_published_name(bad)) << bad;
  }
}

TEST(TransientDismFailure, OnlySharingAndLockViolationsOfSessionAndQueries) {
  // Keeps the bits of the code while making it signed, as the failure record stores it.
  const auto make = [](const char* operation, std::uint32_t hresult, bool cleanup) {
    DismFailure f = DismFailure::rule(operation);
    f.hresult = static_cast<std::int32_t>(hresult);
    if (cleanup) f.cleanup.push_back({"DismDelete", 1});
    return f;
  };
  EXPECT_TRUE(is_transient_dism_failure(make("DismOpenSession(online)", 0x80070020, false)));
  EXPECT_TRUE(is_transient_dism_failure(make("DismGetDrivers(all)", 0x80070021, false)));
  EXPECT_TRUE(
      is_transient_dism_failure(make("DismGetDriverInfo(exact_published)", 0x80070020, false)));
  // The code is one that counts as transient elsewhere; the step decides. DismInitialize is not
  // among the steps worth another try.
  EXPECT_FALSE(is_transient_dism_failure(make("DismInitialize(read_queries)", 0x80070020, false)));
  EXPECT_FALSE(is_transient_dism_failure(make("DismGetDrivers(all)", 0x80070005, false)));
  // Differs from a transient failure in its cleanup entry alone: once a release has failed too,
  // the read is not repeated.
  EXPECT_FALSE(is_transient_dism_failure(make("DismGetDrivers(all)", 0x80070020, true)));
}

TEST_F(DriverInventoryTest, ASharingViolationOfTheSessionIsTriedOnceMore) {
  // The .once fault hits the first attempt and lets the second through. Each attempt opens its own
  // log, hence two files after one call.
  fault("DismOpenSession.once", kSharingViolationHresult);
  auto read = check_fresh_product_package(evidence_);
  ASSERT_TRUE(read.ok()) << dism_failure_json(read.error());
  EXPECT_EQ(log_files(), 2u);

  fault("DismInitialize", kSharingViolationHresult);
  auto init = check_fresh_product_package(evidence_);
  ASSERT_FALSE(init.ok());
  EXPECT_EQ(init.error().operation, "DismInitialize(read_queries)");
  // 0x80070020 is 2147942432; less 4294967296 that is -2147024864, the same bits read as signed.
  EXPECT_EQ(init.error().hresult, -2147024864);
  EXPECT_TRUE(init.error().log_path);
}

TEST_F(DriverInventoryTest, AFailedCloseDropsTheAnswerAndKeepsTheLibraryLoaded) {
  // The count belongs to the process and other tests may have left a library loaded, so the checks
  // compare with this value and not with zero.
  const std::uint32_t loaded = platform::dism::loaded_library_count();
  ASSERT_TRUE(check_fresh_product_package(evidence_).ok());
  EXPECT_EQ(platform::dism::loaded_library_count(), loaded);  // unloaded after a clean read

  fault("DismCloseSession", 0x80004005);
  auto read = check_fresh_product_package(evidence_);
  ASSERT_FALSE(read.ok());
  // The same machine passed the check just before, so the failed close alone turns a good answer
  // into a failure.
  EXPECT_EQ(read.error().operation, "dism_read_cleanup_incomplete");
  ASSERT_EQ(read.error().cleanup.size(), 1u);
  EXPECT_EQ(read.error().cleanup[0].operation, "DismCloseSession");
  EXPECT_TRUE(read.error().log_path);
  // One more than before: after a failed close the library stays loaded.
  EXPECT_EQ(platform::dism::loaded_library_count(), loaded + 1);
}

TEST_F(DriverInventoryTest, TheLibraryAndTheEvidenceFolderMustBeThere) {
  write(system_ / "DismApi.dll", "DismInitialize\nDismShutdown\nDismOpenSession\n"
                                 "DismCloseSession\nDismGetDrivers\nDismGetDriverInfo\n");
  const std::uint32_t loaded = platform::dism::loaded_library_count();
  auto missing_entry = check_fresh_product_package(evidence_);
  ASSERT_FALSE(missing_entry.ok());
  EXPECT_EQ(missing_entry.error().operation, "GetProcAddress(DismDelete)");
  EXPECT_EQ(missing_entry.error().windows_error, platform::dism::kErrorProcNotFound);
  // The entry points are looked up before a log is chosen, so this failure has no log path, and
  // the library is unloaded again.
  EXPECT_FALSE(missing_entry.error().log_path);
  EXPECT_EQ(platform::dism::loaded_library_count(), loaded);

  fs::remove(system_ / "DismApi.dll");
  auto no_library = check_fresh_product_package(evidence_);
  ASSERT_FALSE(no_library.ok());
  EXPECT_EQ(no_library.error().operation, "LoadLibraryExW(system_DismApi)");
  EXPECT_EQ(no_library.error().windows_error, platform::dism::kErrorModNotFound);

  // The library is still gone at this point, yet the failure names the evidence folder, so the
  // folder is checked before the library is loaded.
  for (std::string folder : {evidence_ + "/missing", std::string("relative/evidence")}) {
    auto refused = check_fresh_product_package(folder);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().operation, "protected_dism_evidence_directory");
  }
}

TEST_F(DriverInventoryTest, AReadLeftByAnExceptionBreaksTheReservation) {
  // The block runs in a child process, which keeps the broken reservation away from the other
  // tests. Exit code 2 means the reservation could not be taken, 1 that the later read was not
  // refused as expected, 0 that it was.
  EXPECT_EXIT(
      {
        try {
          // hold is released by stack unwinding and not by a normal end of scope; that difference
          // marks the reservation as broken.
          auto hold = DismProcessReservation::take();
          if (!hold.ok()) std::_Exit(2);
          throw std::runtime_error("fault inside a read");
        } catch (const std::runtime_error&) {
        }
        auto after = check_fresh_product_package(evidence_);
        std::_Exit(!after.ok() && after.error().operation == "dism_process_reservation" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Ordinary failures leave it whole.
  ASSERT_FALSE(check_fresh_product_package("relative").ok());
  // A refused folder is an ordinary failure, so the next read in the same process still succeeds.
  EXPECT_TRUE(check_fresh_product_package(evidence_).ok());
}

}  // namespace
}  // namespace quorvan::migration
