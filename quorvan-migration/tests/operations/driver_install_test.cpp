/*
 * Exercises the driver installation from its marker files up to the whole step. An intent is
 * written before the native call, the call's result after it, and an outcome once the installed
 * package has been proved, so a run that was cut short can be judged from the files it left.
 * Fixtures lay down signed packages, a release whose members describe them and, for the full step,
 * a store with its context. Tests then spoil one thing at a time and check which kind of error
 * answers. Guards that run a step between two checks are tested for the state before and after
 * that step.
 */
#include "quorvan_migration/operations/driver_install.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/security/crypto.hpp"
#include "platform/model/driver_store.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/service_manager.hpp"
#include "platform/security/tls_identity.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "support/sample_records.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

// Works on marker files in a bare protected directory, without a store. put() and held() use
// ordinary streams, so a test can leave contents the marker writers would not produce.
class DriverMarkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::ProtectedDirectory::open_creating(machine_.root() / "store");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(dir.value()));
    // The step keeps a pointer into dir_, so it can be made only after the directory has been
    // placed there, and dir_ must not be replaced while the step is in use.
    step_ = DriverStep{"[1,2,3]", &*dir_};
  }

  void put(std::string_view name, std::string_view bytes) {
    std::ofstream out(machine_.root() / "store" / std::string(name), std::ios::binary);
    out << bytes;
  }
  std::string held(std::string_view name) {
    std::ifstream in(machine_.root() / "store" / std::string(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TemporaryMachine machine_;
  std::optional<platform::ProtectedDirectory> dir_;
  DriverStep step_;
};

// The intent is embedded as the list of its byte values, so "[1]" becomes 91,49,93. A marker
// thereby names the exact intent it belongs to, whatever characters that contains.
TEST_F(DriverMarkersTest, MarkersHaveTheirWrittenForm) {
  EXPECT_EQ(encode_driver_native_marker("[1]", NativeResult{true, 0, false}),
            R"([1,[91,49,93],{"success":true,"error":0,"restart":false}])");
  EXPECT_EQ(encode_driver_outcome("[1]", false), "[1,[91,49,93],false]");
}

// Walks a step through its states in order: no markers, intent written, both later files torn,
// native result whole, confirmed. Confirming before there is an intent is a pending operation and
// not a success.
TEST_F(DriverMarkersTest, AFinishedStepIsConfirmedAndTornWritesAreCompleted) {
  auto none = check_public_driver_intent(step_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());
  auto early = confirm_public_driver_step(step_);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().variant(), Variant::PendingOperation);

  ASSERT_TRUE(write_public_driver_intent(step_).ok());
  EXPECT_EQ(held(kDriverIntentMarker), step_.intent);
  const NativeResult result{true, 0, false};
  const std::string native = encode_driver_native_marker(step_.intent, result);
  const std::string outcome = encode_driver_outcome(step_.intent, false);
  // Both files cut short, as a crash would leave them.
  put(kDriverNativeMarker, native.substr(0, native.size() - 5));
  put(kDriverOutcomeMarker, outcome.substr(0, 8));
  // The result of the native call cannot be worked out from anything else, so a torn one leaves
  // the step pending.
  auto torn_native = read_public_driver_native_marker(step_);
  ASSERT_FALSE(torn_native.ok());
  EXPECT_EQ(torn_native.error().variant(), Variant::PendingOperation);
  put(kDriverNativeMarker, native);
  // With a whole native result the outcome follows from its restart flag, so eight bytes of an
  // outcome are enough to read false, as long as they begin the expected text.
  auto read_outcome = read_public_driver_outcome(step_);
  ASSERT_TRUE(read_outcome.ok());
  EXPECT_EQ(read_outcome.value(), std::optional<bool>(false));

  // Confirming writes the torn outcome out in full and leaves the native marker as it was.
  ASSERT_TRUE(confirm_public_driver_step(step_).ok());
  EXPECT_EQ(held(kDriverOutcomeMarker), outcome);
  EXPECT_EQ(held(kDriverNativeMarker), native);
}

// Separates what contradicts the step from what is merely unfinished. A result or outcome that
// belongs to something else gives Binding, while a foreign intent, an unreadable result, a failed
// installation or a missing outcome gives PendingOperation.
TEST_F(DriverMarkersTest, ForeignOrContradictingMarkersAreRefused) {
  struct Case {
    const char* what;
    std::string intent, native, outcome;
    Variant want;
  };
  const std::string i = step_.intent;
  const std::string ok_native = encode_driver_native_marker(i, {true, 0, false});
  const Case cases[] = {
      {"another intent", "[9]", ok_native, "", Variant::PendingOperation},
      {"native version 2", i,
       R"([2,[91,49,44,50,44,51,93],{"success":true,"error":0,"restart":false}])", "",
       Variant::Binding},
      {"native of another intent", i, encode_driver_native_marker("[9]", {true, 0, false}), "",
       Variant::Binding},
      {"native as an object", i, R"({"version":1})", "", Variant::PendingOperation},
      {"failed installation", i, encode_driver_native_marker(i, {false, 5, false}), "",
       Variant::PendingOperation},
      {"restart demanded, outcome false", i, encode_driver_native_marker(i, {true, 0, true}),
       encode_driver_outcome(i, false), Variant::Binding},
      {"no outcome yet", i, ok_native, "", Variant::PendingOperation},
      {"outcome with trailing bytes", i, ok_native, encode_driver_outcome(i, false) + " ",
       Variant::Binding},
  };
  for (const auto& c : cases) {
    // The three files are removed first because a case without an outcome would otherwise be
    // judged by the outcome of the case before.
    for (auto name : {kDriverIntentMarker, kDriverNativeMarker, kDriverOutcomeMarker}) {
      std::filesystem::remove(machine_.root() / "store" / std::string(name));
    }
    put(kDriverIntentMarker, c.intent);
    put(kDriverNativeMarker, c.native);
    if (!c.outcome.empty()) put(kDriverOutcomeMarker, c.outcome);
    auto confirmed = confirm_public_driver_step(step_);
    ASSERT_FALSE(confirmed.ok()) << c.what;
    EXPECT_EQ(confirmed.error().variant(), c.want) << c.what << ": " << confirmed.error().debug();
  }
}

// Here no restart flag is at hand, so the bytes of the outcome have to decide. A prefix ending in
// "tr" can continue only as true. Cutting five characters removes "true]" and leaves the part both
// answers share, and the "x" after it fits neither.
TEST_F(DriverMarkersTest, WithoutANativeMarkerAnOutcomePrefixDecides) {
  std::filesystem::remove(machine_.root() / "store" / std::string(kDriverNativeMarker));
  const std::string t = encode_driver_outcome(step_.intent, true);
  put(kDriverOutcomeMarker, t.substr(0, t.size() - 3));  // stops after "tr"
  auto as_true = read_public_driver_outcome(step_);
  ASSERT_TRUE(as_true.ok());
  EXPECT_EQ(as_true.value(), std::optional<bool>(true));
  put(kDriverOutcomeMarker, t.substr(0, t.size() - 5) + "x");
  auto neither = read_public_driver_outcome(step_);
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().variant(), Variant::PendingOperation);
}

// The package goes into the driver store model: staged, published and registered as the kernel
// driver service, and a failed call is a recorded result.
TEST(DriverPackage, InstallingStagesPublishesAndRegisters) {
  test::TemporaryMachine machine;
  test::ManagerProcess daemon(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(daemon.ready());
  auto boundary = gen2_boundary_dir();
  ASSERT_TRUE(boundary.ok());
  std::filesystem::create_directories(boundary.value());
  for (const char* name :
       {"QuorvanWfpV1Gen2.inf", "QuorvanWfpV1Gen2.sys", "QuorvanWfpV1Gen2.cat"}) {
    // Plain text without a signature is enough here, because this test looks at staging and
    // registration; signatures are the subject of the fixture further down.
    std::ofstream(boundary.value() / name) << name << " content";
  }

  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "DiInstallDriverW", 5).ok());
  auto refused = install_driver_package();
  // A failed installation is a value and not an error: the call took place, and its code has to
  // reach the native marker. The result is ok while its success flag is false.
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value(), (NativeResult{false, 5, false}));
  // Passing no code removes the fault again, so the next installation goes through.
  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "DiInstallDriverW", std::nullopt).ok());

  auto installed = install_driver_package();
  ASSERT_TRUE(installed.ok());
  EXPECT_EQ(installed.value(), (NativeResult{true, 0, false}));
  auto client = platform::ServiceManagerClient::open();
  ASSERT_TRUE(client.ok());
  auto driver = client->query_service_config(kDriverServiceName);
  ASSERT_TRUE(driver.ok());
  EXPECT_EQ(driver->service_type, platform::service::kKernelDriver);
  // The service names the image inside the driver store as root, package folder, file. Two steps
  // up must therefore give the store's root, and the folder between starts with the INF's name in
  // lower case.
  const std::filesystem::path image = driver->binary_path;
  EXPECT_EQ(image.filename(), "QuorvanWfpV1Gen2.sys");
  EXPECT_EQ(image.parent_path().parent_path(), platform::driver_store_root().value());
  EXPECT_EQ(image.parent_path().filename().string().rfind("quorvanwfpv1gen2.inf_amd64_", 0), 0u);

  const auto store_inf = image.parent_path() / "QuorvanWfpV1Gen2.inf";
  // Goes from the INF in the store to its published name and back again, so the two lookups must
  // agree with each other.
  auto published = platform::setup_get_inf_published_name(store_inf);
  ASSERT_TRUE(published.ok());
  EXPECT_EQ(std::filesystem::path(published.value()).filename(), "oem1.inf");
  auto back = platform::setup_get_inf_driver_store_location(published.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), store_inf.string());

  // Installing the same package again publishes nothing new.
  ASSERT_TRUE(install_driver_package().ok());
  EXPECT_FALSE(std::filesystem::exists(platform::windows_folder().value() / "INF" / "oem2.inf"));
  // Uninstalling by published name takes away the service and the package folder together, not
  // just the INF.
  auto removed = platform::di_uninstall_driver("oem1.inf");
  EXPECT_TRUE(removed.success);
  EXPECT_FALSE(client->query_service_config(kDriverServiceName).ok());
  EXPECT_FALSE(std::filesystem::exists(image.parent_path()));
}

// The digest of the leaf certificate's DER bytes, the form in which a release member names its
// signer.
Digest32 leaf_of(const quorvan::testing::TestPublisher& publisher) {
  auto der = platform::read_pem_certificates(publisher.leaf_pem());
  return der.ok() && !der->empty() ? platform::sha256(der->front()) : Digest32{};
}

// The tag that lists a file in a catalogue: its SHA-256 in upper-case hexadecimal, high half of
// each byte first, so a byte 0x4F becomes "4F" and the whole tag has 64 characters.
std::string member_tag(std::string_view content) {
  std::string tag;
  for (std::uint8_t b : platform::sha256(content)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    tag += kHex[b >> 4];
    tag += kHex[b & 15];
  }
  return tag;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// An installed driver package and the release that names it.
class DriverPackageTest : public ::testing::Test {
 protected:
  // The order matters. The publisher roots and the staged files must exist before the
  // installation, the package folder is known only from the registered service, and the release is
  // filled in last from the contents that were staged.
  void SetUp() override {
    ASSERT_TRUE(daemon_.ready());
    auto roots = platform::publisher_roots_path();
    ASSERT_TRUE(roots.ok());
    // Both publishers' roots are installed, so a catalogue by the second one fails for being
    // signed by the wrong publisher and not for having an unknown root.
    write_file(roots.value(), signer_.root_pem() + other_.root_pem());
    auto boundary = gen2_boundary_dir();
    ASSERT_TRUE(boundary.ok());
    stage(boundary.value(), signer_, {image_, inf_});
    ASSERT_TRUE(install_driver_package().ok());
    auto manager = open_service_manager();
    ASSERT_TRUE(manager.ok());
    manager_.emplace(std::move(manager.value()));
    auto client = platform::ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    auto driver = client->query_service_config(kDriverServiceName);
    ASSERT_TRUE(driver.ok());
    package_ = std::filesystem::path(driver->binary_path).parent_path();
    // Windows keeps its driver services away from other users.
    ServiceConfig hardened = driver.value();
    hardened.security = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;BU)";
    ASSERT_TRUE(client->change_service_config(kDriverServiceName, hardened).ok());

    release_.schema = 2;
    const char* names[] = {"QuorvanGen2RouteService.exe", "QuorvanRecovery.exe",
                           "QuorvanWfpV1Gen2.sys", "QuorvanWfpV1Gen2.inf", "QuorvanWfpV1Gen2.cat"};
    // The order of the names is relied on everywhere below, where tests address the image, INF and
    // catalogue as members 2, 3 and 4. The size of 1 and the empty digest remain for the two
    // programs, which this fixture does not lay down.
    for (const char* name : names) release_.members.push_back(Member{name, 1, Digest32{}, {}});
    describe(2, image_);
    describe(3, inf_);
    describe(4, catalog_);
    // The signer belongs to the catalogue alone: the image and the INF are covered by being listed
    // in it.
    release_.members[4].signer = leaf_of(signer_);
  }

  using ServiceConfig = platform::ServiceConfig;

  // The INF, image, catalogue and the catalogue's signature in `dir`.
  void stage(const std::filesystem::path& dir, const quorvan::testing::TestPublisher& by,
             const std::vector<std::string>& listed_contents) {
    // The listed contents are given separately from the files written, so a test can sign a
    // catalogue that leaves one of them out. catalog_ is replaced by each call, and the release
    // matches it again only after describe(4, catalog_).
    std::string listed;
    for (const auto& content : listed_contents) listed += member_tag(content) + "\n";
    catalog_ = by.sign_catalog(listed, true);
    write_file(dir / "QuorvanWfpV1Gen2.inf", inf_);
    write_file(dir / "QuorvanWfpV1Gen2.sys", image_);
    write_file(dir / "QuorvanWfpV1Gen2.cat", catalog_);
    write_file(dir / "QuorvanWfpV1Gen2.cat.p7s", by.sign_detached_timestamped(catalog_));
  }
  void describe(std::size_t m, std::string_view content) {
    release_.members[m].bytes = content.size();
    release_.members[m].sha256 = platform::sha256(content);
  }

  // Declared before the service manager process, which is started with this machine's root and
  // must be gone before the machine is taken down.
  test::TemporaryMachine machine_;
  test::ManagerProcess daemon_{machine_.root(), QUORVAN_SERVICE_MANAGER};
  quorvan::testing::TestPublisher signer_{"Quorvan Driver Signer"};
  quorvan::testing::TestPublisher other_{"Someone Else"};
  std::string inf_ = "[Version]\nSignature=\"$WINDOWS NT$\"\n";
  std::string image_ = "driver image bytes";
  std::string catalog_;
  std::optional<ScManagerHandle> manager_;
  std::filesystem::path package_;
  InstallRelease release_;
};

// The package is first proved as it stands, with file names in another letter case accepted for
// both the INF and the expected image. The path returned is the one spelled in the registration.
TEST_F(DriverPackageTest, TheInstalledPackageIsProvedAgainstTheRelease) {
  auto installed = verify_installed_driver_package(*manager_, release_);
  ASSERT_TRUE(installed.ok()) << installed.error().debug();
  EXPECT_TRUE(installed.value());
  EXPECT_TRUE(verify_driver_store_package(package_ / "quorvanwfpv1gen2.INF", release_).ok());
  auto service = verify_driver_service(*manager_, release_, platform::service::kDemandStart,
                                       package_ / "QUORVANWFPV1GEN2.sys", true);
  ASSERT_TRUE(service.ok());
  EXPECT_EQ(service->image_path, package_ / "QuorvanWfpV1Gen2.sys");

  // The same release checked by each of the two checks, each with its own kinds.
  struct Case {
    const char* what;
    std::function<void(InstallRelease&)> edit;
    Variant installed, removal;
  };
  // The installed check tells a wrong INF digest from a wrong signer, while the store check used
  // before a removal answers each of these differences with Evidence.
  const Case cases[] = {
      {"INF digest differs", [](InstallRelease& r) { r.members[3].sha256[0] ^= 1; },
       Variant::Binding, Variant::Evidence},
      {"catalogue signer differs",
       [&](InstallRelease& r) { r.members[4].signer = leaf_of(other_); }, Variant::Untrusted,
       Variant::Evidence},
      {"catalogue without signer", [](InstallRelease& r) { r.members[4].signer.reset(); },
       Variant::Untrusted, Variant::Evidence},
      {"image size differs", [](InstallRelease& r) { r.members[2].bytes += 1; }, Variant::Evidence,
       Variant::Evidence},
      {"image digest differs", [](InstallRelease& r) { r.members[2].sha256[5] ^= 1; },
       Variant::Evidence, Variant::Evidence},
  };
  for (const auto& c : cases) {
    // Each edit is made on a copy, so the differences do not add up from case to case.
    InstallRelease release = release_;
    c.edit(release);
    auto a = verify_installed_driver_package(*manager_, release);
    ASSERT_FALSE(a.ok()) << c.what;
    EXPECT_EQ(a.error().variant(), c.installed) << c.what;
    auto b = verify_driver_store_package(package_ / "QuorvanWfpV1Gen2.inf", release);
    ASSERT_FALSE(b.ok()) << c.what;
    EXPECT_EQ(b.error().variant(), c.removal) << c.what;
  }
}

// The files are replaced inside the driver store folder itself, where the installed check reads
// them.
TEST_F(DriverPackageTest, APackageWithAWrongSignerIsRefused) {
  // Another publisher, trusted as such, signs a catalogue of the same files.
  stage(package_, other_, {image_, inf_});
  // The release is brought in line with the new catalogue's size and digest, so what is left to
  // refuse is the publisher, which the release still names as the first signer.
  describe(4, catalog_);
  auto installed = verify_installed_driver_package(*manager_, release_);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().variant(), Variant::Untrusted);
  // Signed by the right publisher, but the image is not listed in it.
  stage(package_, signer_, {inf_});
  // The same is done for the catalogue without the image: bytes and signer agree, and the missing
  // tag is what counts.
  describe(4, catalog_);
  auto unlisted = verify_installed_driver_package(*manager_, release_);
  ASSERT_FALSE(unlisted.ok());
  EXPECT_EQ(unlisted.error().variant(), Variant::Untrusted);
  auto removal = verify_driver_store_package(package_ / "QuorvanWfpV1Gen2.inf", release_);
  ASSERT_FALSE(removal.ok());
  EXPECT_EQ(removal.error().variant(), Variant::Evidence);
}

// Takes the registration that passes and changes one property at a time. Without an expected image
// path the check still requires the image to be the driver's file inside the driver store.
TEST_F(DriverPackageTest, TheDriverServiceRegistrationIsProved) {
  auto client = platform::ServiceManagerClient::open();
  ASSERT_TRUE(client.ok());
  auto good = client->query_service_config(kDriverServiceName);
  ASSERT_TRUE(good.ok());
  struct Case {
    const char* what;
    std::function<void(ServiceConfig&)> edit;
  };
  const Case cases[] = {
      {"own process type",
       [](ServiceConfig& c) { c.service_type = platform::service::kWin32OwnProcess; }},
      {"automatic start", [](ServiceConfig& c) { c.start_type = platform::service::kAutoStart; }},
      {"a dependency", [](ServiceConfig& c) { c.dependencies = {"Tcpip"}; }},
      {"a load order group", [](ServiceConfig& c) { c.load_order_group = "NDIS"; }},
      {"image outside the driver store",
       [&](ServiceConfig& c) {
         c.binary_path =
             (machine_.root() / "Windows" / "System32" / "drivers" / "QuorvanWfpV1Gen2.sys")
                 .string();
       }},
      {"another image name",
       [&](ServiceConfig& c) { c.binary_path = (package_ / "Other.sys").string(); }},
      {"users may change it", [](ServiceConfig& c) { c.security += "(A;;DC;;;BU)"; }},
      {"a failure action",
       [](ServiceConfig& c) {
         c.failure_actions = {{1, 1000}};
       }},
  };
  for (const auto& c : cases) {
    // Each case starts again from the good registration, so a change made for one does not linger
    // in the next.
    ServiceConfig changed = good.value();
    c.edit(changed);
    ASSERT_TRUE(client->change_service_config(kDriverServiceName, changed).ok());
    auto verified = verify_driver_service(*manager_, release_, platform::service::kDemandStart,
                                          std::nullopt, false);
    ASSERT_FALSE(verified.ok()) << c.what;
    EXPECT_EQ(verified.error().variant(), Variant::Evidence) << c.what;
  }
  // The probe asks whether the name is free. It answers false here although the registration still
  // carries the last case's change, and true once the service has been deleted.
  auto registered = probe_driver_service(*manager_);
  ASSERT_TRUE(registered.ok());
  EXPECT_FALSE(registered.value());
  ASSERT_TRUE(client->delete_service(kDriverServiceName).ok());
  auto free = probe_driver_service(*manager_);
  ASSERT_TRUE(free.ok());
  EXPECT_TRUE(free.value());
  // A missing service is an answer and not an error: there is no installed package, so the value
  // is false.
  auto absent = verify_installed_driver_package(*manager_, release_);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value());
}

// The guard checks the package, opens the driver service, runs the step with it and checks again.
// Refusals before the step must keep it from running; a change during the step must cost it its
// success.
TEST_F(DriverPackageTest, TheStepRunsInsideAProvedPackage) {
  bool ran = false;
  auto guarded = with_verified_driver_package(
      *manager_, release_,
      [&](const platform::ServiceHandle& driver) -> base::Result<void, MigrationError> {
        ran = driver.name() == kDriverServiceName;
        return {};
      });
  ASSERT_TRUE(guarded.ok()) << guarded.error().debug();
  EXPECT_TRUE(ran);

  // Stands in for the step where the first check has to refuse, and fails the test if it is
  // reached.
  auto never = [](const platform::ServiceHandle&) -> base::Result<void, MigrationError> {
    ADD_FAILURE() << "the step ran";
    return {};
  };
  InstallRelease changed = release_;
  changed.members[3].sha256[0] ^= 1;
  auto differs = with_verified_driver_package(*manager_, changed, never);
  ASSERT_FALSE(differs.ok());
  EXPECT_EQ(differs.error(), MigrationError::Binding);

  // Re-signed by another publisher: the catalogue's own signer is refused first.
  stage(package_, other_, {image_, inf_});
  describe(4, catalog_);
  auto resigned = with_verified_driver_package(*manager_, release_, never);
  ASSERT_FALSE(resigned.ok());
  EXPECT_EQ(resigned.error(), MigrationError::Untrusted);

  // A step that swaps the INF in the package folder loses its result.
  stage(package_, signer_, {image_, inf_});
  describe(4, catalog_);
  auto swapped = with_verified_driver_package(
      *manager_, release_,
      [&](const platform::ServiceHandle&) -> base::Result<void, MigrationError> {
        // The replacement has the same bytes and is moved over the INF by a rename. The content
        // would still match the release, so Binding here means that the file itself must remain
        // the one that was checked.
        write_file(package_ / "replacement", inf_);
        std::filesystem::rename(package_ / "replacement", package_ / "QuorvanWfpV1Gen2.inf");
        return {};
      });
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), MigrationError::Binding);
}

// A store's driver step against the machine's package, whose service SetUp registered.
class PublicDriverStepTest : public DriverPackageTest {
 protected:
  void SetUp() override {
    DriverPackageTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so its failure has to be
    // asked for before going on.
    if (HasFatalFailure()) return;
    // The product's folder, laid down plainly with the release above, as its installer made it.
    ASSERT_TRUE(quorvan::testing::describe_machine_folders(machine_.root()));
    // A new store whose ledger tail gives the binding the context works under. The intent below is
    // built from the same id, transaction and candidate, so it is the text the step itself would
    // write.
    auto store = bootstrap_install_store(testing::id16(200), testing::genesis_record());
    ASSERT_TRUE(store.ok()) << store.error().debug();
    store_.emplace(std::move(store.value()));
    auto manager = open_service_manager();
    ASSERT_TRUE(manager.ok());
    // The context points at the store held in store_, so the store must be in its final place
    // first. It also takes a service manager handle of its own, since manager_ stays with the base
    // fixture.
    context_.emplace(InstallContext{InstallPayload{release_, {}}, &*store_,
                                    binding_of(store_->slots().ledger.tail),
                                    platform::ProtectedDirectory{}, std::move(manager.value())});
    intent_ = encode_marker_binding(testing::id16(200), context_->binding.transaction,
                                    context_->binding.candidate);
  }
  std::filesystem::path marker(std::string_view name) {
    return machine_.root() / "ProgramData" / "Quorvan" / "Installer-Gen2" / std::string(name);
  }
  // Each marker's content; none leaves it absent.
  void lay(const std::optional<std::string>& native, const std::optional<std::string>& outcome,
           const std::optional<std::string>& intent) {
    const std::pair<std::string_view, const std::optional<std::string>*> markers[] = {
        {kDriverNativeMarker, &native},
        {kDriverOutcomeMarker, &outcome},
        {kDriverIntentMarker, &intent}};
    for (const auto& [name, content] : markers) {
      // Removing comes before the test for content, so an absent marker is really absent and not
      // left over from an earlier case.
      std::filesystem::remove(marker(name));
      if (!*content) continue;
      write_file(marker(name), **content);
      // Described as the store's writers make the markers.
      ASSERT_TRUE(quorvan::testing::describe_as_product(marker(name))) << name;
    }
  }
  // An absent marker gives no value, which keeps it apart from one that exists and is empty.
  std::optional<std::string> held(std::string_view name) {
    if (!std::filesystem::exists(marker(name))) return std::nullopt;
    std::ifstream in(marker(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared before the context that points into it, so that the context is destroyed first.
  std::optional<ProtectedInstallStore> store_;
  std::optional<InstallContext> context_;
  std::string intent_;
};

// Lays out each state a cut or foreign run could leave and runs the step on it. The driver service
// is already registered by SetUp, which is why a run with no markers at all is refused with
// Binding instead of installing over it.
TEST_F(PublicDriverStepTest, EachCombinationOfMarkersIsSettledOnce) {
  const std::string clean = encode_driver_native_marker(intent_, {true, 0, false});
  const std::string restarts = encode_driver_native_marker(intent_, {true, 0, true});
  const std::string done = encode_driver_outcome(intent_, false);
  // Differs from the step's own intent in the id alone; transaction and candidate are the same.
  const std::string other_intent = encode_marker_binding(
      testing::id16(9), context_->binding.transaction, context_->binding.candidate);
  using M = std::optional<std::string>;
  struct Case {
    const char* what;
    M native, outcome, intent;
    std::optional<MigrationError> refusal;  // none: the step returns `restart`
    bool restart = false;
  };
  // A recorded failure counts as one when it has a code: {false, 5} is reported as that native
  // error, while {false, 0} and {true, 3} contradict themselves and stay pending. A torn result
  // stays pending as well, but a torn outcome is completed, since it follows from the result.
  const Case cases[] = {
      {"nothing yet, but the driver service exists", {}, {}, {}, MigrationError::Binding},
      {"an outcome alone", {}, done, {}, MigrationError::plain(Variant::PendingOperation)},
      {"an outcome and the intent", {}, done, intent_, MigrationError::plain(Variant::PendingOperation)},
      {"cut before the result was recorded", {}, {}, intent_, MigrationError::plain(Variant::PendingOperation)},
      {"a result without its intent", clean, {}, {}, MigrationError::Binding},
      {"a result of another step", encode_driver_native_marker(other_intent, {true, 0, false}), {},
       intent_, MigrationError::Binding},
      {"the intent of another binding", clean, {}, other_intent, MigrationError::plain(Variant::PendingOperation)},
      {"a recorded failure", encode_driver_native_marker(intent_, {false, 5, false}), {}, intent_,
       MigrationError::native("DiInstallDriverW", 5)},
      {"a failure without a code", encode_driver_native_marker(intent_, {false, 0, false}), {},
       intent_, MigrationError::plain(Variant::PendingOperation)},
      {"a success with a code", encode_driver_native_marker(intent_, {true, 3, false}), {}, intent_,
       MigrationError::plain(Variant::PendingOperation)},
      {"a clean result not yet verified", clean, {}, intent_, std::nullopt, false},
      {"a torn result", clean.substr(0, clean.size() - 4), {}, intent_,
       MigrationError::plain(Variant::PendingOperation)},
      {"a torn outcome", clean, done.substr(0, done.size() - 3), intent_, std::nullopt, false},
      {"a finished step", clean, done, intent_, std::nullopt, false},
      {"an outcome against the result", clean, encode_driver_outcome(intent_, true), intent_,
       MigrationError::Binding},
      {"a step that asks for a restart", restarts, encode_driver_outcome(intent_, true), intent_,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    lay(c.native, c.outcome, c.intent);
    auto ran = run_public_driver_step(*store_, *context_);
    // Confirmed after the run, so it sees what the run wrote: a clean result without an outcome
    // passes here because the step has just recorded one.
    auto confirmed = confirm_public_driver_outcome(*store_, *context_);
    if (c.refusal) {
      ASSERT_FALSE(ran.ok()) << c.what;
      EXPECT_EQ(ran.error(), *c.refusal) << c.what << ": " << ran.error().debug();
      EXPECT_FALSE(confirmed.ok()) << c.what;
      // Nothing is written past a refusal: no outcome appears, no intent is begun.
      if (!c.outcome) {
        EXPECT_FALSE(held(kDriverOutcomeMarker)) << c.what;
      }
      if (!c.intent) {
        EXPECT_FALSE(held(kDriverIntentMarker)) << c.what;
      }
      continue;
    }
    ASSERT_TRUE(ran.ok()) << c.what << ": " << ran.error().debug();
    EXPECT_EQ(ran.value(), c.restart) << c.what;
    // Compared with the full text, so the cases with an absent or torn outcome must end with the
    // same file as the finished step.
    EXPECT_EQ(held(kDriverOutcomeMarker), encode_driver_outcome(intent_, c.restart)) << c.what;
    EXPECT_TRUE(confirmed.ok()) << c.what << ": " << confirmed.error().debug();
  }
}

// Follows one store through a recorded failure, a full installation, a repeated run and an
// installation whose service has vanished. The native call is not made again once a result is on
// record.
TEST_F(PublicDriverStepTest, ThePackageIsInstalledOnceAndTheNextRunFinishesTheStep) {
  auto client = platform::ServiceManagerClient::open();
  ASSERT_TRUE(client.ok());
  // The package from SetUp is removed first, because a registered driver service without markers
  // would stop the step before it installs.
  ASSERT_TRUE(platform::di_uninstall_driver("oem1.inf").success);
  lay({}, {}, {});

  // A failed installation is recorded, and a later run reports it without installing again.
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "DiInstallDriverW", 5).ok());
  auto failed = run_public_driver_step(*store_, *context_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), MigrationError::native("DiInstallDriverW", 5));
  // The intent is on disk although the installation failed, since it is written before the call
  // and not withdrawn afterwards.
  EXPECT_EQ(held(kDriverIntentMarker), intent_);
  EXPECT_EQ(held(kDriverNativeMarker), encode_driver_native_marker(intent_, {false, 5, false}));
  // The fault is cleared before the second run, so a new attempt would succeed. Getting error 5
  // once more, with no service registered, shows that it comes from the marker.
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "DiInstallDriverW", std::nullopt).ok());
  auto again = run_public_driver_step(*store_, *context_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), MigrationError::native("DiInstallDriverW", 5));
  EXPECT_FALSE(client->query_service_config(kDriverServiceName).ok());

  // Installed, proved and recorded in one run; the next run only confirms it.
  lay({}, {}, {});
  auto installed = run_public_driver_step(*store_, *context_);
  ASSERT_TRUE(installed.ok()) << installed.error().debug();
  EXPECT_FALSE(installed.value());
  EXPECT_TRUE(client->query_service_config(kDriverServiceName).ok());
  EXPECT_EQ(held(kDriverIntentMarker), intent_);
  EXPECT_EQ(held(kDriverNativeMarker), encode_driver_native_marker(intent_, {true, 0, false}));
  EXPECT_EQ(held(kDriverOutcomeMarker), encode_driver_outcome(intent_, false));
  EXPECT_TRUE(confirm_public_driver_outcome(*store_, *context_).ok());
  auto repeated = run_public_driver_step(*store_, *context_);
  ASSERT_TRUE(repeated.ok()) << repeated.error().debug();
  EXPECT_FALSE(repeated.value());

  // A recorded installation whose driver service is gone is not installed again.
  ASSERT_TRUE(client->delete_service(kDriverServiceName).ok());
  lay(encode_driver_native_marker(intent_, {true, 0, false}), {}, intent_);
  auto unproved = run_public_driver_step(*store_, *context_);
  ASSERT_FALSE(unproved.ok());
  EXPECT_EQ(unproved.error(), MigrationError::plain(Variant::PendingOperation));
  EXPECT_FALSE(client->query_service_config(kDriverServiceName).ok());
  EXPECT_FALSE(held(kDriverOutcomeMarker));
  EXPECT_FALSE(confirm_public_driver_outcome(*store_, *context_).ok());
}

TEST(DriverPackage, NamesCompareWithoutAsciiCase) {
  EXPECT_TRUE(is_driver_image_name("QUORVANWFPV1GEN2.SYS"));
  EXPECT_FALSE(is_driver_image_name("QuorvanWfpV1Gen2.sys "));
  EXPECT_FALSE(is_driver_image_name("QuorvanWfpV1Gen2.sy"));
  EXPECT_TRUE(names_equal_ignore_ascii_case("oem1.INF", "OEM1.inf"));
  // The two letters are a capital and a small umlaut in UTF-8, whose last bytes 0x84 and 0xA4
  // differ by the same 0x20 as ASCII cases do. Folding bytes outside A to Z would make them equal.
  EXPECT_FALSE(names_equal_ignore_ascii_case("\xC3\x84", "\xC3\xA4"));  // only ASCII folds
}

// Starts from the image path, finds the INF beside it and its published copy, and compares the
// two. The expected size is checked as well, so one byte more gives Evidence.
TEST_F(DriverPackageTest, ThePublishedInfNamesThePackagesOwnBytes) {
  const auto image = package_ / "QuorvanWfpV1Gen2.sys";
  auto published = resolve_published_driver_inf(image, inf_.size());
  ASSERT_TRUE(published.ok()) << published.error().debug();
  EXPECT_EQ(published.value(), "oem1.inf");

  auto wrong_size = resolve_published_driver_inf(image, inf_.size() + 1);
  ASSERT_FALSE(wrong_size.ok());
  EXPECT_EQ(wrong_size.error(), MigrationError::Evidence);

  // Changes the first byte and keeps the length, so the size still agrees and the comparison of
  // the bytes has to find it.
  std::string changed = inf_;
  changed[0] = '#';
  write_file(machine_.root() / "Windows" / "INF" / "oem1.inf", changed);
  auto differs = resolve_published_driver_inf(image, inf_.size());
  ASSERT_FALSE(differs.ok());
  EXPECT_EQ(differs.error(), MigrationError::Binding);

  // The published copy is still the changed one, yet the native error is reported: the name is
  // looked up before any bytes are compared.
  ASSERT_TRUE(platform::set_injected_fault(machine_.root(), "SetupGetInfPublishedNameW", 2).ok());
  auto failed = resolve_published_driver_inf(image, inf_.size());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), MigrationError::native("SetupGetInfPublishedNameW", 2));
}

// Accepted names are oem, one to nine digits and .inf in any letter case. Nine digits pass and ten
// do not, and nothing may stand before, between or after these parts.
TEST(DriverPackage, PublishedInfNames) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {{"oem1.inf", true},           {"OEM12.INF", true},
                        {"oem123456789.inf", true},   {"oem.inf", false},
                        {"oem1234567890.inf", false}, {"oem1a.inf", false},
                        {"oem12.infx", false},        {"xoem1.inf", false}};
  for (const auto& c : cases) EXPECT_EQ(is_published_inf_name(c.name), c.ok) << c.name;
}

// The five members the services and the driver are built from, in a Boundary folder.
class InstallMembersTest : public ::testing::Test {
 public:
  // Public, like the members below, because the case functions reach them through a reference to
  // this class, which protected access would not allow from a derived test. The loop also calls it
  // again to restore the folder, so it has to work more than once. The catalogue comes after the
  // files it lists.
  void SetUp() override {
    auto roots = platform::publisher_roots_path();
    ASSERT_TRUE(roots.ok());
    write_file(roots.value(), signer_.root_pem() + other_.root_pem());
    auto boundary = gen2_boundary_dir();
    ASSERT_TRUE(boundary.ok());
    dir_path_ = boundary.value();
    put_signed(0, "route service program", signer_, true);
    put_signed(1, "recovery program", signer_, true);
    put(2, "driver image bytes");
    put(3, "driver inf text");
    catalog(signer_, {2, 3});
    auto dir = platform::ProtectedDirectory::open(dir_path_);
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(dir.value()));
  }

  // Replaces the whole member record, including any signer, so a signer must be set after this
  // call. Growing the list on demand lets the members be put in order of their index.
  void put(std::size_t m, const std::string& content) {
    write_file(dir_path_ / kNames[m], content);
    if (release_.members.size() <= m) release_.members.resize(m + 1);
    release_.members[m] = Member{kNames[m], content.size(), platform::sha256(content), {}};
    contents_[m] = content;
  }
  void put_signed(std::size_t m, const std::string& content, const quorvan::testing::TestPublisher& by,
                  bool timestamped) {
    put(m, content);
    write_file(dir_path_ / (std::string(kNames[m]) + ".p7s"),
               timestamped ? by.sign_detached_timestamped(content) : by.sign_detached(content));
    // The release names the first signer no matter who signed, so a file signed by the other
    // publisher disagrees with it.
    release_.members[m].signer = leaf_of(signer_);
  }
  // Tags are made from the contents last put, so members 2 and 3 must have been put before they
  // can be listed.
  void catalog(const quorvan::testing::TestPublisher& by, std::vector<std::size_t> listed) {
    std::string tags;
    for (auto m : listed) tags += member_tag(contents_[m]) + "\n";
    put_signed(4, by.sign_catalog(tags, true), by, true);
  }

  // The index of a name is also the index of its member in the release and of its text in
  // contents_.
  static constexpr const char* kNames[] = {"QuorvanGen2RouteService.exe", "QuorvanRecovery.exe",
                                           "QuorvanWfpV1Gen2.sys", "QuorvanWfpV1Gen2.inf",
                                           "QuorvanWfpV1Gen2.cat"};
  test::TemporaryMachine machine_;
  quorvan::testing::TestPublisher signer_{"Quorvan Release Signer"};
  quorvan::testing::TestPublisher other_{"Someone Else"};
  std::filesystem::path dir_path_;
  std::string contents_[5];
  InstallRelease release_;
  std::optional<platform::ProtectedDirectory> dir_;
};

// Shows the good run first and then one disturbance per case, each of which must be found before
// the step starts.
TEST_F(InstallMembersTest, TheStepRunsOnlyBetweenTwoGoodChecks) {
  bool ran = false;
  auto guarded =
      with_verified_install_members(*dir_, release_, [&]() -> base::Result<void, MigrationError> {
        ran = true;
        return {};
      });
  ASSERT_TRUE(guarded.ok()) << guarded.error().debug();
  EXPECT_TRUE(ran);

  struct Case {
    const char* what;
    std::function<void(InstallMembersTest&)> change;
    Variant want;
  };
  // "driver inf tex!" has the same 15 bytes in length as the original text, so the digest has to
  // tell them apart and the answer is Binding. A size that differs from the release is Evidence.
  // Signature, timestamp and catalogue faults are Untrusted.
  const Case cases[] = {
      {"INF changed, same size",
       [](InstallMembersTest& t) { write_file(t.dir_path_ / kNames[3], "driver inf tex!"); },
       Variant::Binding},
      {"recovery signed by another publisher",
       [](InstallMembersTest& t) {
         write_file(t.dir_path_ / "QuorvanRecovery.exe.p7s",
                    t.other_.sign_detached_timestamped(t.contents_[1]));
       },
       Variant::Untrusted},
      {"route program signature without timestamp",
       [](InstallMembersTest& t) {
         write_file(t.dir_path_ / "QuorvanGen2RouteService.exe.p7s",
                    t.signer_.sign_detached(t.contents_[0]));
       },
       Variant::Untrusted},
      {"INF not in the catalogue", [](InstallMembersTest& t) { t.catalog(t.signer_, {2}); },
       Variant::Untrusted},
      {"catalogue by another publisher",
       [](InstallMembersTest& t) {
         t.catalog(t.other_, {2, 3});
         t.release_.members[4].signer = leaf_of(t.signer_);
       },
       Variant::Untrusted},
      {"image size recorded otherwise",
       [](InstallMembersTest& t) { t.release_.members[2].bytes += 1; }, Variant::Evidence},
  };
  for (const auto& c : cases) {
    c.change(*this);
    bool step_ran = false;
    auto checked =
        with_verified_install_members(*dir_, release_, [&]() -> base::Result<void, MigrationError> {
          step_ran = true;
          return {};
        });
    ASSERT_FALSE(checked.ok()) << c.what;
    EXPECT_EQ(checked.error().variant(), c.want) << c.what << ": " << checked.error().debug();
    EXPECT_FALSE(step_ran) << c.what;
    // Writes all members again and reopens the directory, so the changes to files and to the
    // release are both undone.
    SetUp();  // a fresh, good set of members and the release that names them
  }
}

// The step's own error comes first: with the INF swapped as well, Journal is returned and not
// Binding. A step that succeeds after the same swap is refused.
TEST_F(InstallMembersTest, WhatTheStepDoesDecidesAfterIt) {
  // The new file holds the same text and takes the old one's name by a rename, so it differs from
  // the checked INF as a file and not in its content.
  auto swap_inf = [&] {
    const auto replacement = dir_path_ / "replacement";
    write_file(replacement, contents_[3]);
    std::filesystem::rename(replacement, dir_path_ / kNames[3]);
  };
  auto failed =
      with_verified_install_members(*dir_, release_, [&]() -> base::Result<void, MigrationError> {
        swap_inf();
        return base::fail(MigrationError::plain(Variant::Journal));
      });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().variant(), Variant::Journal);
  auto swapped =
      with_verified_install_members(*dir_, release_, [&]() -> base::Result<void, MigrationError> {
        swap_inf();
        return {};
      });
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), MigrationError::Binding);
  // A new check on its own passes, because the swapped INF has the right bytes. What was refused
  // is the change between the two checks around the step.
  EXPECT_TRUE(verify_install_members(*dir_, release_).ok());
}

TEST(DriverPackage, LoadedImagePathsAreReadAsFilePaths) {
  const std::filesystem::path windows = "/machine/Windows";
  struct Case {
    const char* loaded;
    const char* path;
  };
  const Case cases[] = {
      {"\\SystemRoot\\System32\\drivers\\QuorvanWfpV1Gen2.sys",
       "/machine/Windows/System32/drivers/QuorvanWfpV1Gen2.sys"},
      {"\\??\\/machine/Windows/System32/QuorvanWfpV1Gen2.sys",
       "/machine/Windows/System32/QuorvanWfpV1Gen2.sys"},
      {"/machine/other/QuorvanWfpV1Gen2.sys", "/machine/other/QuorvanWfpV1Gen2.sys"},
      // Only the exact prefixes are rewritten.
      {"\\systemroot\\QuorvanWfpV1Gen2.sys", "\\systemroot\\QuorvanWfpV1Gen2.sys"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_loaded_image_path(c.loaded, windows), std::filesystem::path(c.path))
        << c.loaded;
  }
}

}  // namespace
}  // namespace quorvan::migration
