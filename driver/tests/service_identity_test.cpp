#include "service_identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "platform/security/crypto.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::driver {
namespace {

namespace kernel = platform::kernel;
namespace fs = std::filesystem;

constexpr const char* kRouteSid = "S-1-5-80-1-2-3-4-5";
constexpr const char* kRecoverySid = "S-1-5-80-6-7-8-9-10";

kernel::Token service_token(const std::string& sid) {
  return {kernel::kLocalSystemSid, 0, {{sid, 0x4}}, {sid}};
}

// Each case writes its images into a directory of its own.
class Registry : public ::testing::Test {
 protected:
  std::string image(const std::string& name, const std::string& contents) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }
  static TrustedImage trusted(std::uint32_t kind, const std::string& contents) {
    return {kind, contents.size(), platform::sha256(contents)};
  }

  const quorvan::testing::TemporaryDirectory temporary_;
  const fs::path dir_ = temporary_.path();
  kernel::Kernel kernel_;
};

TEST_F(Registry, VerifiedImageGivesALeaseThatEndsWithTheProcess) {
  const std::string released = "route service program";
  ServiceIdentityRegistry registry(kernel_, {kRouteSid, kRecoverySid}, {trusted(1, released)});
  kernel_.processes.start({10, image("route", released), service_token(kRouteSid)});
  registry.process_created(10);
  kernel_.work.wait_idle();
  registry.attach_device(10, 77);
  EXPECT_FALSE(registry.acquire_owner(2, 10, 77).has_value());  // wrong kind
  EXPECT_FALSE(registry.acquire_owner(1, 10, 78).has_value());  // other file
  auto lease = registry.acquire_owner(1, 10, 77);
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(registry.check_owner(*lease), 0u);
  OwnerLease forged = *lease;
  forged.sequence += 1;
  EXPECT_EQ(registry.check_owner(forged), 7u);
  kernel_.processes.exit(10);
  registry.process_exited(10);
  EXPECT_EQ(registry.check_owner(*lease), 7u);
}

// The image is hashed block by block as it is read: sizes on and around the block boundary
// give the digest of the whole file.
TEST_F(Registry, ImagesHashedBlockByBlockVerifyWhole) {
  kernel::ProcessId pid = 60;
  for (const std::size_t size : {std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                 std::size_t{65537}, std::size_t{3 * 65536 + 7}}) {
    std::string released(size, '\0');
    for (std::size_t i = 0; i < size; ++i) released[i] = static_cast<char>(i * 7 + i / 65536);
    ServiceIdentityRegistry registry(kernel_, {kRouteSid, kRecoverySid}, {trusted(1, released)});
    kernel_.processes.start(
        {pid, image("route" + std::to_string(size), released), service_token(kRouteSid)});
    registry.process_created(pid);
    kernel_.work.wait_idle();
    registry.attach_device(pid, pid);
    EXPECT_TRUE(registry.acquire_owner(1, pid, pid).has_value()) << size;
    kernel_.processes.exit(pid);
    registry.process_exited(pid);
    ++pid;
  }
}

TEST_F(Registry, UntrustedOrUnfitImagesNeverVerify) {
  const std::string released = "route service program";
  ServiceIdentityRegistry registry(kernel_, {kRouteSid, kRecoverySid}, {trusted(1, released)});
  struct Case {
    const char* name;
    std::string path;
  };
  fs::create_directories(dir_ / "folder");
  fs::create_symlink(dir_ / "good", dir_ / "link");
  image("good", released);
  const Case cases[] = {
      {"other contents", image("other", "route service program!")},
      {"empty", image("empty", "")},
      {"directory", (dir_ / "folder").string()},
      {"link to a trusted image", (dir_ / "link").string()},
      {"missing", (dir_ / "absent").string()},
  };
  kernel::ProcessId pid = 20;
  for (const auto& c : cases) {
    kernel_.processes.start({pid, c.path, service_token(kRouteSid)});
    registry.process_created(pid);
    kernel_.work.wait_idle();
    registry.attach_device(pid, pid);
    EXPECT_FALSE(registry.acquire_owner(1, pid, pid).has_value()) << c.name;
    kernel_.processes.exit(pid);
    registry.process_exited(pid);
    ++pid;
  }
}

TEST_F(Registry, HashStillRunningIsPending) {
  const std::string released = "recovery program";
  ServiceIdentityRegistry registry(kernel_, {kRouteSid, kRecoverySid}, {trusted(2, released)});
  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(kernel_.work.queue([gate] { gate.wait(); }));
  kernel_.processes.start({30, image("recovery", released), service_token(kRecoverySid)});
  registry.process_created(30);
  registry.attach_device(30, 5);
  EXPECT_EQ(registry.pending(2, 30, 5), 0u);
  EXPECT_EQ(registry.pending(1, 30, 5), 7u);
  EXPECT_FALSE(registry.acquire_owner(2, 30, 5).has_value());
  release.set_value();
  kernel_.work.wait_idle();
  EXPECT_EQ(registry.pending(2, 30, 5), 7u);
  EXPECT_TRUE(registry.acquire_owner(2, 30, 5).has_value());
}

TEST_F(Registry, ClosedDeviceFileEndsTheLease) {
  const std::string released = "route service program";
  ServiceIdentityRegistry registry(kernel_, {kRouteSid, kRecoverySid}, {trusted(1, released)});
  kernel_.processes.start({40, image("route", released), service_token(kRouteSid)});
  registry.process_created(40);
  kernel_.work.wait_idle();
  registry.attach_device(40, 9);
  auto lease = registry.acquire_owner(1, 40, 9);
  ASSERT_TRUE(lease.has_value());
  registry.file_closed(9);
  EXPECT_EQ(registry.check_owner(*lease), 7u);
  EXPECT_FALSE(registry.acquire_owner(1, 40, 9).has_value());
}

TEST_F(Registry, TrustedImageNeedsExactlyOneRecoveryMatch) {
  const Bytes32 d{1};
  const Bytes32 e{2};
  struct Case {
    const char* name;
    std::vector<TrustedImage> table;
    std::uint64_t size;
    Bytes32 digest;
    std::uint32_t answer;
  };
  const Case cases[] = {
      {"match", {{1, 5, e}, {2, 5, d}}, 5, d, 0},
      {"route image only", {{1, 5, d}}, 5, d, 7},
      {"two matches", {{2, 5, d}, {2, 5, d}}, 5, d, 7},
      {"size differs", {{2, 5, d}}, 6, d, 7},
      {"zero digest asked", {{2, 5, d}}, 5, Bytes32{}, 7},
      {"bad table entry", {{2, 5, d}, {3, 5, e}}, 5, d, 7},
      {"empty table", {}, 5, d, 7},
      {"too large", {{2, G2SB_MAX_IMAGE + 1, d}}, G2SB_MAX_IMAGE + 1, d, 7},
  };
  for (const auto& c : cases) {
    ServiceIdentityRegistry registry(kernel_, {kRouteSid, kRecoverySid}, c.table);
    EXPECT_EQ(registry.trusted_image(c.size, c.digest), c.answer) << c.name;
  }
}

// The dump words of each "G2I1" record the kernel's error log holds, oldest first.
std::vector<std::array<std::uint32_t, 12>> identity_records(const kernel::Kernel& kernel) {
  std::vector<std::array<std::uint32_t, 12>> out;
  for (const auto& packet : kernel.error_log_entries()) {
    if (packet.size() != 88 || base::load_le<std::uint32_t>(packet.data() + 12) != 0xE0470101 ||
        base::load_le<std::uint16_t>(packet.data() + 2) != 48) {
      continue;
    }
    std::array<std::uint32_t, 12> words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
      words[i] = base::load_le<std::uint32_t>(packet.data() + 40 + 4 * i);
    }
    // The header repeats the detail, the failing call's status and the attempt number.
    EXPECT_EQ(base::load_le<std::uint32_t>(packet.data() + 16), words[2]);
    EXPECT_EQ(base::load_le<std::uint32_t>(packet.data() + 20), words[3]);
    EXPECT_EQ(base::load_le<std::uint32_t>(packet.data() + 24), words[7]);
    out.push_back(words);
  }
  return out;
}

TEST_F(Registry, RefusedIdentitiesAreLoggedAsG2I1Records) {
  ServiceIdentityRegistry registry(kernel_, {kRouteSid, kRecoverySid}, {});
  constexpr std::uint32_t kDenied = status::STATUS_ACCESS_DENIED;
  constexpr std::uint32_t kSharing = 0xC0000043;
  kernel_.processes.start({1, "/games/game", {"S-1-5-21-7-1001", 1, {}, {}}});
  kernel_.processes.start(
      {2, "/svc/both", {kernel::kLocalSystemSid, 0, {{kRouteSid, 4}, {kRecoverySid, 4}}, {}}});
  kernel_.processes.start({3, "/svc/route", service_token(kRouteSid)});
  kernel_.processes.start(
      {4, "/svc/unrestricted", {kernel::kLocalSystemSid, 0, {{kRouteSid, 4}}, {}}});
  struct Case {
    const char* name;
    std::function<void()> act;
    std::optional<std::array<std::uint32_t, 6>>
        logged;  // pid, state, detail, context, sids, word 8
  };
  const auto open = [&](kernel::ProcessId pid, std::uint32_t reason, std::uint32_t status) {
    return [&registry, pid, reason, status] {
      const Identification found = registry.identify(pid);
      registry.report_open(pid, found, reason, found.kind, status);
    };
  };
  const Case cases[] = {
      {"an ordinary process at creation",
       [&] { registry.classify(1, ClassifyContext::process_creation); }, std::nullopt},
      {"an ordinary process at an owner check",
       [&] { registry.classify(1, ClassifyContext::owner_check); }, std::nullopt},
      {"both service SIDs at creation",
       [&] { registry.classify(2, ClassifyContext::process_creation); },
       std::array<std::uint32_t, 6>{2, 3, 7, 1, 3, 0}},
      {"a service SID not restricted at acquisition",
       [&] { registry.classify(4, ClassifyContext::owner_acquisition); },
       std::array<std::uint32_t, 6>{4, 3, 14, 4, 1, 0}},
      {"a process gone at a check", [&] { registry.classify(99, ClassifyContext::owner_check); },
       std::array<std::uint32_t, 6>{99, 2, 1, 5, 0, 0}},
      {"the route service identified", [&] { registry.classify(3, ClassifyContext::owner_check); },
       std::nullopt},
      {"an ordinary process opening the device", open(1, 0, kDenied),
       std::array<std::uint32_t, 6>{1, 3, 2, 3, 0, kDenied}},
      {"the route service refused while another owns the device", open(3, 0, kSharing),
       std::array<std::uint32_t, 6>{3, 5, 18, 3, 1, kSharing}},
      {"the route service refused from kernel mode", open(3, 15, kDenied),
       std::array<std::uint32_t, 6>{3, 5, 15, 3, 1, kDenied}},
      {"an open that succeeded", open(3, 0, status::STATUS_SUCCESS), std::nullopt},
  };
  for (const auto& c : cases) {
    const std::size_t before = identity_records(kernel_).size();
    c.act();
    const auto records = identity_records(kernel_);
    if (!c.logged) {
      EXPECT_EQ(records.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(records.size(), before + 1) << c.name;
    const auto& w = records.back();
    EXPECT_EQ(w[0], 0x31493247u) << c.name;
    EXPECT_EQ((std::array<std::uint32_t, 6>{w[5], w[1], w[2], w[4], w[6], w[8]}), *c.logged)
        << c.name;
  }
  const auto records = identity_records(kernel_);
  ASSERT_FALSE(records.empty());
  EXPECT_GT(records.back()[7], records.front()[7]) << "every attempt is numbered";
}

// Refusals of processes without a service SID may fill 24 records; the rest go on to 32, so a
// flood of ordinary opens never hides a failing service.
TEST_F(Registry, TheRecordBudgetKeepsRoomForTheServices) {
  ServiceIdentityRegistry registry(kernel_, {kRouteSid, kRecoverySid}, {});
  kernel_.processes.start({1, "/games/game", {"S-1-5-21-7-1001", 1, {}, {}}});
  kernel_.processes.start(
      {2, "/svc/both", {kernel::kLocalSystemSid, 0, {{kRouteSid, 4}, {kRecoverySid, 4}}, {}}});
  for (int i = 0; i < 30; ++i) {
    registry.report_open(1, registry.identify(1), 0, 0, status::STATUS_ACCESS_DENIED);
  }
  auto records = identity_records(kernel_);
  ASSERT_EQ(records.size(), 24u) << "the 25th ordinary refusal is not written";
  EXPECT_EQ(records.back()[11], 1u) << "the 24th record is marked";
  EXPECT_EQ(records[22][11], 0u);
  EXPECT_EQ(records.back()[7], 24u);
  for (int i = 0; i < 10; ++i) registry.classify(2, ClassifyContext::process_creation);
  records = identity_records(kernel_);
  ASSERT_EQ(records.size(), 32u) << "records of other refusals go on to 32";
  EXPECT_EQ(records.back()[11], 2u) << "the 32nd record is marked";
  EXPECT_EQ(records.back()[1], 3u);
  EXPECT_EQ(records.back()[6], 3u);
  EXPECT_EQ(records.back()[7], 38u) << "the unwritten attempts were counted too";
}

}  // namespace
}  // namespace quorvan::driver
