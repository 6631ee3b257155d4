#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "platform/files/file_io.hpp"
#include "quorvan_enrollment/client/exact_files.hpp"
#include "support/enrollment_fixture.hpp"
#include "testing/processes/process_threads.hpp"
#include "testing/required.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using test::EnrollmentFixture;
using Variant = MigrationError::Variant;

std::filesystem::path credentials() {
  return *credentials_path();
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Stages and installs a first identity; returns the pending request.
PendingEnrollmentRequest enroll(const EnrollmentFixture& f) {
  auto pending = stage_enrollment_request(f.store(), f.context());
  quorvan::testing::required(pending);
  auto installed = install_issued_identity(f.store(), *pending, f.enrollment(f.issue(*pending)),
                                           f.ca.certificate_pem());
  EXPECT_TRUE(installed) << (installed ? "" : installed.error().debug());
  return std::move(*pending);
}

TEST(CredentialSealing, RoundTripNeedsTheSameEntropyAndAnOwnerOnlyKey) {
  quorvan::test::TemporaryMachine root;
  std::vector<std::uint8_t> secret = {1, 2, 3, 4, 5};
  Id16 a{1}, b{2};
  auto sealed = seal_credential_bytes(secret, credential_entropy(a));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(std::search(sealed->begin(), sealed->end(), secret.begin(), secret.end()),
            sealed->end());
  auto opened = unseal_credential_bytes(*sealed, credential_entropy(a));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, secret);
  auto wrong = unseal_credential_bytes(*sealed, credential_entropy(b));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), MigrationError::Evidence);

  struct stat st {};
  ASSERT_EQ(::stat((root.root() / "system/data-protection/machine.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A key file others can read is refused rather than used.
  ::chmod((root.root() / "system/data-protection/machine.key").c_str(), 0644);
  EXPECT_FALSE(unseal_credential_bytes(*sealed, credential_entropy(a)));
}

TEST(CredentialSealing, Bounds) {
  quorvan::test::TemporaryMachine root;
  std::vector<std::uint8_t> empty, largest(65'536, 7), too_large(65'537, 7);
  EXPECT_FALSE(seal_credential_bytes(empty, {}));
  EXPECT_FALSE(seal_credential_bytes(too_large, {}));
  EXPECT_FALSE(seal_credential_bytes({largest.data(), 10}, too_large));
  // The sealed form is larger than its input, so the largest input no longer fits the bound.
  EXPECT_FALSE(seal_credential_bytes(largest, {}));
  EXPECT_TRUE(seal_credential_bytes({largest.data(), 60'000}, {}));
}

TEST(IdentityEnrollment, InstallsAndLoadsTheIssuedIdentity) {
  EnrollmentFixture f;
  auto pending = enroll(f);
  auto loaded = load_verified_identity_credential(f.binding.installation, f.ca.certificate_pem());
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_EQ(loaded->private_key_pem, pending.sealed.key);
  EXPECT_EQ(loaded->selection.sequence, 1u);
  EXPECT_EQ(loaded->selection.slot, 0);
  EXPECT_EQ(loaded->issued.request, pending.sealed.request.request);
  // The key is on disk only sealed.
  std::string key_body = pending.sealed.key.substr(30, 40);
  for (auto name : {"identity0.dpapi", "identity-selector0"}) {
    EXPECT_EQ(read_text(credentials() / name).find(key_body), std::string::npos);
  }
  // Loading with another CA bundle is refused.
  testing::TestCertificateAuthority other;
  EXPECT_FALSE(load_verified_identity_credential(f.binding.installation, other.certificate_pem()));
}

TEST(IdentityEnrollment, StagingAgainReusesTheRequest) {
  EnrollmentFixture f;
  auto first = stage_enrollment_request(f.store(), f.context());
  ASSERT_TRUE(first);
  auto second = stage_enrollment_request(f.store(), f.context());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sealed.request.request, first->sealed.request.request);
  EXPECT_EQ(second->sealed.key, first->sealed.key);
}

// What the backend remembers across a stop: the identity it issued for the pending request.
template <typename Pending>
Issued issued_once(EnrollmentFixture& f, const std::filesystem::path& remembered,
                   const Pending& pending) {
  if (std::filesystem::exists(remembered)) {
    return *api_types::read_issued_json(read_text(remembered));
  }
  Issued issued = f.issue(pending);
  write_text(remembered, base::json::write_json(issued));
  return issued;
}

// Runs `run` in a child whose file layer ends the process at its n-th step, as a crash would;
// true when the child ran to its end before that step.
bool completes_before_stop(std::uint64_t n, const std::function<bool()>& run) {
  pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child < 0) return true;
  if (child == 0) {
    platform::arm_file_fault(platform::FileFault{n, platform::FileFaultEffect::stop});
    ::_exit(run() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_TRUE(code == 0 || code == platform::kFileFaultStopStatus) << "exit " << code;
  return code != platform::kFileFaultStopStatus;
}

// Runs `trial(n)` for n = 1, 2, ... until the flow it stops at step n completes before that step;
// returns the steps the flow took.
std::uint64_t stop_at_each_step(const std::function<bool(std::uint64_t)>& trial) {
  for (std::uint64_t n = 1; n <= 200; ++n) {
    SCOPED_TRACE(n);
    if (trial(n)) return n - 1;
  }
  ADD_FAILURE() << "the flow did not complete within 200 file steps";
  return 0;
}

// The first identity is installed once, as the backend issued it.
void expect_first_identity(const EnrollmentFixture& f, const std::filesystem::path& issued_path) {
  auto loaded = load_verified_identity_credential(f.binding.installation, f.ca.certificate_pem());
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_EQ(loaded->selection.sequence, 1u);
  auto issued = api_types::read_issued_json(read_text(issued_path));
  ASSERT_TRUE(issued);
  EXPECT_EQ(loaded->issued.leaf_sha256, issued->leaf_sha256);
}

// The renewed identity is selected once, as sequence 2 in the other slot.
void expect_renewed_identity(const EnrollmentFixture& f, const PendingEnrollmentRequest& first) {
  auto loaded = load_verified_identity_credential(f.binding.installation, f.ca.certificate_pem());
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_EQ(loaded->selection.sequence, 2u);
  EXPECT_EQ(loaded->selection.slot, 1);
  EXPECT_NE(loaded->selection.request, first.sealed.request.request);
  EXPECT_NE(loaded->private_key_pem, first.sealed.key);
}

// A stop at each write, length change and flush of the enrollment in turn, then a second run: the
// identity ends installed once, from the request staged first when it got that far.
TEST(IdentityEnrollment, SurvivesAStopAtEachFileStep) {
  // The flow runs as ordinary code in a forked child, sound only without other threads.
  ASSERT_EQ(quorvan::testing::thread_count(), 1u);
  auto steps = stop_at_each_step([](std::uint64_t n) {
    EnrollmentFixture f;
    auto issued_path = f.root.root() / "backend-issued.json";
    auto run = [&]() -> bool {
      auto pending = stage_enrollment_request(f.store(), f.context());
      if (!pending) return false;
      return bool(install_issued_identity(f.store(), *pending,
                                          f.enrollment(issued_once(f, issued_path, *pending)),
                                          f.ca.certificate_pem()));
    };
    const bool completed = completes_before_stop(n, run);
    EXPECT_TRUE(run());
    expect_first_identity(f, issued_path);
    return completed;
  });
  // Five files (sealed request, ready marker, identity slot, two selectors), each written, cut to
  // length and flushed.
  EXPECT_GE(steps, 15u);
}

// A renewal in the committed phase, stopped at each of its file steps in turn and run again: the
// renewed identity ends selected once, as sequence 2 in the other slot.
TEST(IdentityRenewal, SurvivesAStopAtEachFileStep) {
  ASSERT_EQ(quorvan::testing::thread_count(), 1u);
  auto steps = stop_at_each_step([](std::uint64_t n) {
    EnrollmentFixture f;
    auto first = enroll(f);
    f.checkpoint.phase = 8;
    auto issued_path = f.root.root() / "backend-issued.json";
    auto run = [&]() -> bool {
      // The flow renews only the identity it set out to renew: once another one is selected the
      // renewal is done.
      auto current =
          load_verified_identity_credential(f.binding.installation, f.ca.certificate_pem());
      if (current && current->selection.request != first.sealed.request.request) return true;
      auto pending = stage_identity_renewal(f.store(), f.context(), f.ca.certificate_pem());
      if (!pending) return false;
      return bool(install_issued_identity(f.store(), *pending,
                                          f.enrollment(issued_once(f, issued_path, *pending)),
                                          f.ca.certificate_pem()));
    };
    const bool completed = completes_before_stop(n, run);
    EXPECT_TRUE(run());
    expect_renewed_identity(f, first);
    return completed;
  });
  EXPECT_GE(steps, 15u);
}

TEST(IdentityRenewal, OnlyInTheCommittedPhase) {
  EnrollmentFixture f;
  enroll(f);
  auto refused = stage_identity_renewal(f.store(), f.context(), f.ca.certificate_pem());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), MigrationError::Binding);
  f.checkpoint.phase = 8;
  auto staged = stage_identity_renewal(f.store(), f.context(), f.ca.certificate_pem());
  ASSERT_TRUE(staged) << staged.error().debug();
  ASSERT_TRUE(staged->sealed.previous.has_value());
  EXPECT_EQ(staged->sealed.request.previous, staged->sealed.previous->leaf);
  // Staging again finds the same request.
  auto again = stage_identity_renewal(f.store(), f.context(), f.ca.certificate_pem());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sealed.request.request, staged->sealed.request.request);
}

TEST(IdentityRenewal, UnreadableSelectorsLeaveNoCandidate) {
  EnrollmentFixture f;
  enroll(f);
  for (auto name : kSelectorFiles) write_text(credentials() / std::string(name), "{");
  auto found = find_interrupted_renewal(f.binding);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), MigrationError::Binding);
}

TEST(IdentityEnrollment, InstallRefusals) {
  struct Case {
    const char* what;
    std::function<void(EnrollmentFixture&, IssuedEnrollment&)> edit;
    Variant expected;
  };
  const std::vector<Case> cases = {
      {"deadline passed", [](auto&, auto& e) { e.deadline = std::chrono::steady_clock::now(); },
       Variant::Binding},
      {"other request", [](auto&, auto& e) { e.issued.request[0] ^= 1; }, Variant::Binding},
      {"other generation", [](auto&, auto& e) { e.issued.binding.generation++; }, Variant::Binding},
      {"store blocked", [](auto& f, auto&) { f.checkpoint.write_blocked = true; },
       Variant::Persistence},
      {"removal recorded", [](auto& f, auto&) { f.checkpoint.removal_recorded = true; },
       Variant::Binding},
      {"phase forbids", [](auto& f, auto&) { f.checkpoint.phase = 5; }, Variant::Binding},
      {"leaf digest differs", [](auto&, auto& e) { e.issued.leaf_sha256[3] ^= 1; },
       Variant::Evidence},
      {"retirement marker",
       [](auto&, auto&) {
         std::filesystem::create_directories(credentials());
         ::chmod(credentials().c_str(), 0700);
         write_text(credentials() / "credential-retirement.intent", "");
       },
       Variant::Authorization},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnrollmentFixture f;
    auto pending = stage_enrollment_request(f.store(), f.context());
    ASSERT_TRUE(pending);
    auto e = f.enrollment(f.issue(*pending));
    c.edit(f, e);
    auto installed = install_issued_identity(f.store(), *pending, e, f.ca.certificate_pem());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().variant(), c.expected);
    EXPECT_FALSE(std::filesystem::exists(credentials() / "identity-selector0") &&
                 std::filesystem::file_size(credentials() / "identity-selector0") > 0);
  }
}

TEST(IdentityEnrollment, ExpiredIdentityFailsLoadingButPassesInspection) {
  EnrollmentFixture f;
  auto pending = stage_enrollment_request(f.store(), f.context());
  ASSERT_TRUE(pending);
  auto expired = f.issue(*pending, -3'000, -10);
  auto dir = platform::ProtectedDirectory::open_creating(credentials());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(write_identity_record(*pending, expired, *dir));
  auto loaded = load_verified_identity_credential(f.binding.installation, f.ca.certificate_pem());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), MigrationError::Evidence);
  auto inspected = inspect_installed_identity(f.binding.installation, f.ca.certificate_pem());
  ASSERT_TRUE(inspected) << inspected.error().debug();
  ASSERT_TRUE(inspected->has_value());
  EXPECT_EQ((*inspected)->issued.leaf_sha256, expired.leaf_sha256);
}

// The installed identity's own check ignores the clock but not the lifetime bound.
TEST(IdentityEnrollment, TheInstalledCheckBoundsTheLifetimeNotTheClock) {
  EnrollmentFixture f;
  auto pending = stage_enrollment_request(f.store(), f.context());
  ASSERT_TRUE(pending);
  struct Case {
    const char* what;
    long long from, to;
    bool accepted;
  };
  for (const auto& c : {Case{"expired", -3'000, -10, true},
                        Case{"the longest lifetime", -60, 86'640, true},
                        Case{"one second longer", -60, 86'641, false}}) {
    SCOPED_TRACE(c.what);
    const Issued issued = f.issue(*pending, c.from, c.to);
    auto checked = verify_installed_issued_identity(
        issued, pending->sealed.binding, pending->sealed.request.request, f.binding.installation,
        pending->sealed.key, f.ca.certificate_pem());
    EXPECT_EQ(checked.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(checked.error(), MigrationError::Evidence);
    }
  }
}

TEST(IdentityEnrollment, InspectionWithoutIdentityIsNone) {
  EnrollmentFixture f;
  ASSERT_TRUE(platform::ProtectedDirectory::open_creating(*quorvan_data_path() / "Gen2"));
  auto none = inspect_installed_identity(f.binding.installation, f.ca.certificate_pem());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto dir = platform::ProtectedDirectory::open_creating(credentials());
  ASSERT_TRUE(dir);
  for (auto name : kSelectorFiles) write_text(credentials() / std::string(name), "");
  auto empty = inspect_installed_identity(f.binding.installation, f.ca.certificate_pem());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  auto installed = identity_credential_installed();
  ASSERT_TRUE(installed);
  EXPECT_FALSE(*installed);
}

TEST(IdentityEnrollment, RetirementMarkerStopsLoading) {
  EnrollmentFixture f;
  enroll(f);
  write_text(credentials() / "credential-retirement.intent", "");
  auto loaded = load_verified_identity_credential(f.binding.installation, f.ca.certificate_pem());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().variant(), Variant::Authorization);
  auto installed = identity_credential_installed();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().variant(), Variant::Authorization);
}

TEST(CredentialWritePolicy, PhaseTable) {
  EnrollmentFixture f;
  struct Case {
    std::uint8_t phase;
    bool renewal, default_flag, expected;
  };
  // No identity installed (the Gen2 folder exists, Credentials not yet): the committed phase
  // admits a first enrollment only.
  ASSERT_TRUE(platform::ProtectedDirectory::open_creating(*quorvan_data_path() / "Gen2"));
  const std::vector<Case> cases = {
      {0, false, true, true},  {0, false, false, false}, {0, true, true, false},
      {1, false, false, true}, {4, false, false, true},  {4, true, false, false},
      {8, false, false, true}, {8, true, false, false},  {2, false, true, false},
      {5, false, true, false}, {13, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    auto allowed = assess_credential_write_state(c.phase, c.renewal, c.default_flag);
    ASSERT_TRUE(allowed) << allowed.error().debug();
    EXPECT_EQ(*allowed, c.expected);
  }
  enroll(f);
  EXPECT_FALSE(*assess_credential_write_state(8, false, false));
  EXPECT_TRUE(*assess_credential_write_state(8, true, false));
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
