// The configuration store as the recovery tool holds it: the folder opened under its access
// policy, the four files held without sharing and proven again around every read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/files/directory_acl_policy.hpp"
#include "platform/files/file_security.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_data_plane/configuration_store.hpp"

namespace quorvan::v1_data_plane {
namespace {

namespace fs = std::filesystem;
using Kind = FileError::Kind;

constexpr const char* kProtected = "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr const char* kFile = "O:SYD:P(A;;FA;;;SY)";

void describe(const fs::path& path, const std::string& sddl) {
  platform::FileHandle handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(handle.valid()) << path;
  ASSERT_EQ(platform::set_file_security(handle, *platform::object_security_from_sddl(sddl, 1)), 0u);
}

void write_bytes(const fs::path& path, std::size_t size, bool append = false) {
  std::FILE* f = std::fopen(path.c_str(), append ? "a" : "w");
  ASSERT_NE(f, nullptr);
  const std::string bytes(size, 'x');
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

class PolicedStore : public ::testing::Test {
 public:
  void SetUp() override {
    describe(machine_.root(), "O:SYG:SYD:(A;OICI;FA;;;SY)(A;;0x12019f;;;BU)");
    fs::path path = machine_.root();
    for (const char* part : {"ProgramData", "Quorvan", "Gen2"}) {
      path /= part;
      fs::create_directories(path);
      describe(path, kProtected);
    }
    fs::create_directories(folder());
    describe(folder(), "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;" +
                           std::string(platform::kRouteServiceSid) + ")(A;OICI;GRGX;;;" +
                           std::string(platform::kRecoveryServiceSid) + ")");
    for (std::size_t i = 0; i < 4; ++i) put(i, 10 + i);
  }
  fs::path folder() const { return machine_.root() / "ProgramData/Quorvan/Gen2/Configuration"; }
  fs::path file(std::size_t index) const { return folder() / kConfigurationStoreFiles[index]; }
  void put(std::size_t index, std::size_t size) const {
    write_bytes(file(index), size);
    describe(file(index), kFile);
  }
  test::TemporaryMachine machine_;
};

TEST_F(PolicedStore, FilesOpenOnlyWithinTheirLimitsAndAsFourFiles) {
  struct Case {
    const char* what;
    std::function<void(PolicedStore&)> change;
    std::optional<Kind> refused;
  };
  const Case cases[] = {
      {"as placed", [](PolicedStore&) {}, std::nullopt},
      {"data at its limit", [](PolicedStore& t) { t.put(0, kStoreDataLimit); }, std::nullopt},
      {"data above it", [](PolicedStore& t) { t.put(1, kStoreDataLimit + 1); }, Kind::Binding},
      {"selector at its limit", [](PolicedStore& t) { t.put(2, kStoreSelectorLimit); },
       std::nullopt},
      {"selector above it", [](PolicedStore& t) { t.put(3, kStoreSelectorLimit + 1); },
       Kind::Binding},
      {"selector missing", [](PolicedStore& t) { fs::remove(t.file(3)); }, Kind::Persistence},
      // A second name makes the file hard-linked, which no protected open takes.
      {"selector linked to the other",
       [](PolicedStore& t) {
         fs::remove(t.file(3));
         fs::create_hard_link(t.file(2), t.file(3));
       },
       Kind::Untrusted},
      {"a file the users may write",
       [](PolicedStore& t) { describe(t.file(0), "O:SYD:P(A;;FA;;;SY)(A;;FW;;;BU)"); },
       Kind::Untrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t i = 0; i < 4; ++i) {
      fs::remove(file(i));
      put(i, 10 + i);
    }
    c.change(*this);
    auto store = open_policed_gen2_configuration_store();
    ASSERT_EQ(store.ok(), !c.refused.has_value());
    if (c.refused) {
      EXPECT_EQ(store.error().kind(), *c.refused);
      continue;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      auto bytes = read_configuration_store_file(*store, i);
      ASSERT_TRUE(bytes.ok()) << i;
      EXPECT_EQ(bytes->size(), fs::file_size(file(i)));
    }
  }
}

TEST_F(PolicedStore, AHeldStoreIsReadOnlyWhileNothingChangedAndIsHeldAlone) {
  auto store = open_policed_gen2_configuration_store();
  ASSERT_TRUE(store.ok());
  auto outside = read_configuration_store_file(*store, 4);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), FileError::Evidence);
  // Nothing else opens the files while the store holds them.
  auto second = open_policed_gen2_configuration_store();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), FileError::Persistence);

  write_bytes(file(2), 1, true);
  auto grown = read_configuration_store_file(*store, 2);
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error(), FileError::Binding);

  describe(file(1), "O:SYD:P(A;;FA;;;SY)(A;;FW;;;BU)");
  auto opened_up = read_configuration_store_file(*store, 1);
  ASSERT_FALSE(opened_up.ok());
  EXPECT_EQ(opened_up.error(), FileError::Untrusted);
}

TEST_F(PolicedStore, TheFolderMustLetTheServicesReadIt) {
  describe(folder(), kProtected);
  auto store = open_policed_gen2_configuration_store();
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), FileError::Untrusted);
}

}  // namespace
}  // namespace quorvan::v1_data_plane
