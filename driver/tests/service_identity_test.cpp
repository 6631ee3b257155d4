#include "service_identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/crypto.hpp"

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
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quorvan-registry-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string image(const std::string& name, const std::string& contents) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }
  static TrustedImage trusted(std::uint32_t kind, const std::string& contents) {
    return {kind, contents.size(), platform::sha256(contents)};
  }

  fs::path dir_;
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

}  // namespace
}  // namespace quorvan::driver
