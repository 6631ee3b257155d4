// The machine identity: the firmware table's System Information UUID, the GPT disk id and the
// disk's serial, and the volume (by its GUID path) that must be the Windows directory's and one
// extent of one disk.

#include "quorvan_migration/plan/machine_identity.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "platform/security/caller_identity.hpp"
#include "platform/files/file_security.hpp"
#include "platform/model/machine_hardware.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/files/volumes.hpp"
#include "support/machine_identity_fixture.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
using Bytes = std::vector<std::uint8_t>;
using testing::gpt_layout;
using testing::smbios_table;
using testing::storage_descriptor;
using testing::system_information;

// Whatever follows the backslash after the GUID is dropped, along with that backslash, and the
// rest is folded to small letters, so two spellings of one volume compare equal.
TEST(MachineIdentity, AVolumeGuidPathIsTheFinalPathsPrefixInSmallLetters) {
  const std::string guid = "{6B0D2C4E-1A2B-4C3D-8E9F-0A1B2C3D4E5F}";
  auto parsed = parse_volume_guid_path("\\\\?\\Volume" + guid + "\\ProgramData\\Quorvan");
  ASSERT_TRUE(parsed.ok()) << parsed.error().debug();
  EXPECT_EQ(parsed.value(), "\\\\?\\volume{6b0d2c4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f}");
  EXPECT_TRUE(parse_volume_guid_path("\\\\?\\volume" + guid + "\\").ok());
  // Text without the exact shape, down to the place of each hyphen, gives Evidence. The zero GUID
  // has the right shape but names no volume, so it gives Binding. The byte 0x80 can only continue
  // a UTF-8 character, so that text is refused although its GUID part is whole.
  const struct {
    const char* what;
    std::string text;
    MigrationError expected;
  } cases[] = {
      {"no backslash after the GUID", "\\\\?\\Volume" + guid, MigrationError::Evidence},
      {"a drive path", "\\\\?\\C:\\ProgramData\\Quorvan\\Installer-Gen2\\x\\yyyyyy",
       MigrationError::Evidence},
      {"a hyphen out of place", "\\\\?\\Volume{6B0D2C4E1-A2B-4C3D-8E9F-0A1B2C3D4E5F}\\",
       MigrationError::Evidence},
      {"not a hexadecimal digit", "\\\\?\\Volume{6B0D2C4E-1A2B-4C3D-8E9F-0A1B2C3D4E5G}\\",
       MigrationError::Evidence},
      {"cut inside a character", "\\\\?\\Volume" + guid + "\\\x80", MigrationError::Evidence},
      {"a GUID of zeros", "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\",
       MigrationError::Binding},
  };
  for (const auto& c : cases) {
    auto read = parse_volume_guid_path(c.text);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.error(), c.expected) << c.what << ": " << read.error().debug();
  }
}

// The outer blanks are cut, here 10 bytes to 7, and the bus number is passed on as it was given.
TEST(MachineIdentity, TheDiskSerialIsTheDescriptorsTrimmedPrintableText) {
  auto read = read_storage_device_serial(storage_descriptor("  WD-7QX2 ", 17));
  ASSERT_TRUE(read.ok()) << read.error().debug();
  EXPECT_EQ(read.value(), (StorageSerial{"WD-7QX2", 17}));
  const Bytes good = storage_descriptor("WD-7QX2");
  auto with = [&](const std::function<void(Bytes&)>& change) {
    Bytes d = good;
    change(d);
    return d;
  };
  const auto unsupported = MigrationError::plain(Variant::UnsupportedWindows);
  // The offsets are those of STORAGE_DEVICE_DESCRIPTOR, low byte first: 0 is the version, 4 the
  // size, 8 the device type, 10 the removable flag and 24 the serial's offset. The value 35 at
  // byte 0 or 24 falls inside the fixed part. A form or kind of disk that is not supported gives
  // UnsupportedWindows and a serial that cannot be read gives Evidence. One of only blanks and
  // zeros can be read but tells no disk from another, so it gives Binding.
  const struct {
    const char* what;
    Bytes descriptor;
    MigrationError expected;
  } cases[] = {
      {"shorter than the fixed part", Bytes(39, 0), MigrationError::Evidence},
      {"a size beyond what was returned", with([](Bytes& d) { d[4] = 200; }), unsupported},
      {"not a disk", with([](Bytes& d) { d[8] = 5; }), unsupported},
      {"removable media", with([](Bytes& d) { d[10] = 1; }), unsupported},
      {"a version below the fixed part", with([](Bytes& d) { d[0] = 35; }), unsupported},
      {"a virtual bus", storage_descriptor("WD-7QX2", 14), unsupported},
      {"a storage space", storage_descriptor("WD-7QX2", 16), unsupported},
      {"an unknown bus", storage_descriptor("WD-7QX2", 0), unsupported},
      {"the serial inside the fixed part", with([](Bytes& d) { d[24] = 35; }),
       MigrationError::Evidence},
      {"no terminating zero", with([](Bytes& d) { d.back() = 'Z'; }), MigrationError::Evidence},
      {"an empty serial", storage_descriptor(""), MigrationError::Evidence},
      {"an unprintable byte", storage_descriptor("WD\x01X"), MigrationError::Evidence},
      {"257 bytes", storage_descriptor(std::string(257, 'A')), MigrationError::Evidence},
      {"blanks and zeros", storage_descriptor(" 000 0 "), MigrationError::Binding},
      {"blanks only", storage_descriptor("   "), MigrationError::Binding},
  };
  for (const auto& c : cases) {
    auto refused = read_storage_device_serial(c.descriptor);
    ASSERT_FALSE(refused.ok()) << c.what;
    EXPECT_EQ(refused.error(), c.expected) << c.what << ": " << refused.error().debug();
  }
}

TEST(MachineIdentity, TheFirmwareTablesOneSystemUuidIsRead) {
  // The type 2 structure in front has a formatted part of 4 bytes, its header alone. The reader
  // must step over it to reach the UUID.
  auto uuid = read_smbios_system_uuid(smbios_table({{2, 4, 0, 0}, system_information(0x11)}));
  ASSERT_TRUE(uuid.ok()) << uuid.error().debug();
  Id16 expected{};
  expected.fill(0x11);
  EXPECT_EQ(uuid.value(), expected);
  // A table without an End of Table structure is accepted.
  EXPECT_TRUE(read_smbios_system_uuid(smbios_table({system_information(0x11)}, false)).ok());

  const auto good = smbios_table({system_information(0x11)});
  auto with = [&](const std::function<void(Bytes&)>& change) {
    Bytes table = good;
    change(table);
    return table;
  };
  // The raw table starts with an 8-byte header: byte 1 is the major version, and the length at
  // byte 4 counts what follows. The UUID takes 16 bytes from offset 8 of its structure and ends at
  // 24, so a length of 23 cuts off its last byte. A cut, doubled or blank UUID gives Binding; a
  // table that cannot be walked, or has no System Information at all, gives Evidence.
  const struct {
    const char* what;
    Bytes table;
    MigrationError expected;
  } cases[] = {
      {"major version 4", with([](Bytes& t) { t[1] = 4; }), MigrationError::Evidence},
      {"table length not the size less 8", with([](Bytes& t) { t[4] += 1; }),
       MigrationError::Evidence},
      {"a 23-byte System Information", smbios_table({system_information(0x11, 23)}),
       MigrationError::Binding},
      {"two System Information structures",
       smbios_table({system_information(0x11), system_information(0x22)}), MigrationError::Binding},
      {"UUID of all 0xFF", smbios_table({system_information(0xFF)}), MigrationError::Binding},
      {"UUID of all zero", smbios_table({system_information(0x00)}), MigrationError::Binding},
      {"no System Information", smbios_table({{2, 4, 0, 0}}), MigrationError::Evidence},
      {"formatted length below 4", smbios_table({{2, 3, 0}, system_information(0x11)}),
       MigrationError::Evidence},
      {"bytes after the End of Table", with([](Bytes& t) {
         // The length grows with the added byte, so the header still agrees with the size and the
         // stray byte itself is what gets refused.
         t.push_back(7);
         t[4] += 1;
       }),
       MigrationError::Evidence},
      {"a string set that never ends", with([](Bytes& t) {
         t.resize(t.size() - 6);  // the End of Table and the last pair of zeros
         t.push_back(0x41);
         // The length is worked out again from the new size, so the header does not give the table
         // away before its strings are walked.
         t[4] = static_cast<std::uint8_t>(t.size() - 8);
       }),
       MigrationError::Evidence},
  };
  for (const auto& c : cases) {
    auto read = read_smbios_system_uuid(c.table);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.error(), c.expected) << c.what << ": " << read.error().debug();
  }
}

TEST(MachineIdentity, TheDiskIdIsTheGptLayoutsGuid) {
  auto id = read_gpt_disk_id(gpt_layout(0x42));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id.value()[0], 0x42);
  // Each case starts from a new valid layout of 192 bytes: 48 before the partition entries and 144
  // for the one entry.
  auto with = [](const std::function<void(Bytes&)>& change) {
    Bytes layout = gpt_layout(0x42);
    change(layout);
    return layout;
  };
  const MigrationError unsupported = MigrationError::plain(Variant::UnsupportedWindows);
  // The offsets are those of DRIVE_LAYOUT_INFORMATION_EX: 0 is the partition style, 4 the count,
  // 24 the usable start, 32 the usable length and 40 the slots. Byte 31 is the highest of the
  // start, so 0x80 there sets its sign bit. Two partitions would need 48 + 2 * 144 = 336 bytes. A
  // layout that is not GPT or has no partition is UnsupportedWindows, while figures that
  // contradict each other or the size are Evidence.
  const struct {
    const char* what;
    Bytes layout;
    MigrationError expected;
  } cases[] = {
      {"below 192 bytes", with([](Bytes& l) { l.pop_back(); }), MigrationError::Evidence},
      {"an MBR disk", with([](Bytes& l) { l[0] = 0; }), unsupported},
      {"no partition", with([](Bytes& l) { l[4] = 0; }), unsupported},
      {"two partitions, one entry", with([](Bytes& l) { l[4] = 2; }), MigrationError::Evidence},
      {"negative usable start", with([](Bytes& l) { l[31] = 0x80; }), MigrationError::Evidence},
      {"empty usable length", with([](Bytes& l) { std::fill(l.begin() + 32, l.begin() + 40, 0); }),
       MigrationError::Evidence},
      {"fewer slots than partitions", with([](Bytes& l) { l[40] = 0; }), MigrationError::Evidence},
      {"blank GUID", gpt_layout(0xFF), MigrationError::Binding},
  };
  for (const auto& c : cases) {
    auto read = read_gpt_disk_id(c.layout);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.error(), c.expected) << c.what << ": " << read.error().debug();
  }
}

// Lays down a machine whose readings all succeed, so that a test can spoil one of them. GoogleTest
// builds a new fixture for each test, so no change outlives its test.
class MachineIdentityOnAMachine : public ::testing::Test {
 protected:
  void SetUp() override { testing::lay_down_machine_identity(machine_.root()); }
  // A failed open comes back as the same error type as a failed reading, so a test has one result
  // to judge.
  base::Result<MachineIdentity, MigrationError> read() {
    auto dir = platform::ProtectedDirectory::open(machine_.root() / "ProgramData");
    if (!dir.ok()) return base::fail(dir.error());
    return read_machine_identity(dir.value());
  }
  // The device number of ProgramData serves as the volume's serial here, and the tests set the
  // volume's extents and GUID under it. EXPECT is used because ASSERT cannot stand in a function
  // that returns a value.
  std::uint64_t volume() const {
    struct stat st {};
    EXPECT_EQ(::stat((machine_.root() / "ProgramData").c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_dev);
  }
  test::TemporaryMachine machine_;
};

TEST_F(MachineIdentityOnAMachine, ASoundMachineIsIdentified) {
  auto identity = read();
  ASSERT_TRUE(identity.ok()) << identity.error().debug();
  EXPECT_EQ(identity.value().firmware_uuid[15], 0x5A);
  EXPECT_EQ(identity.value().disk_id[0], 0x6B);
  EXPECT_EQ(identity.value().volume_serial, volume());
  EXPECT_EQ(identity.value().volume_path, "\\\\?\\volume{6b0d2c4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f}");
  EXPECT_EQ(identity.value().storage_serial, "WD-7QX2");
  EXPECT_EQ(identity.value().bus_type, 11u);
}

// Native errors carry the name of the call and its code. The volume's extents and the disk's
// layout share one name, so only the code tells those two apart. The disk's serial is read twice:
// WD-7QX2 and then WD-7QX3 are each valid, but they differ, which gives Binding.
TEST_F(MachineIdentityOnAMachine, EachReadingsFailureIsItsOwn) {
  const auto root = machine_.root();
  const std::uint64_t serial = volume();
  // The arrange functions run later, in the loop, and hold root and serial by reference, so both
  // must outlive the table. The 7-byte firmware table is one byte short of its header. Two extents
  // fail with the more-data code, but no extent, or one of length 0, is refused without a native
  // error.
  const struct {
    const char* what;
    std::function<void()> arrange;
    MigrationError expected;
  } cases[] = {
      {"table size",
       [&] { (void)platform::set_injected_fault(root, "GetSystemFirmwareTable.size", 5); },
       MigrationError::native("GetSystemFirmwareTable(size)", 5)},
      {"table read", [&] { (void)platform::set_injected_fault(root, "GetSystemFirmwareTable", 6); },
       MigrationError::native("GetSystemFirmwareTable(RSMB)", 6)},
      {"table too small",
       [&] {
         (void)platform::set_firmware_table(root, Bytes{0, 3, 0, 0, 0, 0, 0});
       },
       MigrationError::Evidence},
      {"Windows directory",
       [&] { (void)platform::set_injected_fault(root, "GetWindowsDirectoryW", 8); },
       MigrationError::native("GetWindowsDirectoryW", 8)},
      {"volume on two disks",
       [&] {
         (void)platform::set_volume_disk_extents(root, serial,
                                                 {{0, 1 << 20, 1 << 30}, {1, 0, 1 << 30}});
       },
       MigrationError::native("DeviceIoControl(read-only volume/GPT)", platform::kErrorMoreData)},
      {"empty extent",
       [&] {
         (void)platform::set_volume_disk_extents(root, serial, {{0, 0, 0}});
       },
       MigrationError::plain(Variant::UnsupportedWindows)},
      {"volume of no disk", [&] { (void)platform::set_volume_disk_extents(root, serial, {}); },
       MigrationError::plain(Variant::UnsupportedWindows)},
      {"no such disk",
       [&] {
         (void)platform::set_volume_disk_extents(root, serial, {{3, 0, 1}});
       },
       MigrationError::native("CreateFileW(read-only disk/volume)", 2)},
      {"layout query",
       [&] { (void)platform::set_injected_fault(root, "DeviceIoControl.drive_layout", 1); },
       MigrationError::native("DeviceIoControl(read-only volume/GPT)", 1)},
      {"MBR disk",
       [&] {
         // Only the style changes. The disk's GUID stays as it was laid down, so the refusal
         // cannot come from the id.
         Bytes layout = gpt_layout(0x6B);
         layout[0] = 0;
         (void)platform::set_drive_layout(root, 0, layout);
       },
       MigrationError::plain(Variant::UnsupportedWindows)},
      {"final path query",
       [&] { (void)platform::set_injected_fault(root, "GetFinalPathNameByHandleW", 6); },
       MigrationError::native("GetFinalPathNameByHandleW(volume)", 6)},
      {"a volume of no GUID",
       [&] {
         (void)platform::set_volume_guid(root, serial, "{00000000-0000-0000-0000-000000000000}");
       },
       MigrationError::Binding},
      {"storage query",
       [&] { (void)platform::set_injected_fault(root, "DeviceIoControl.storage_property", 1); },
       MigrationError::native("DeviceIoControl(STORAGE_QUERY_PROPERTY)", 1)},
      {"a virtual disk",
       [&] {
         (void)platform::set_storage_device_descriptor(root, 0, storage_descriptor("VHD-1", 14));
       },
       MigrationError::plain(Variant::UnsupportedWindows)},
      {"a Windows directory users may delete in",
       [&] {
         // SYSTEM owns the directory and has full access, so it is the entry for Users that makes
         // it untrusted. Their mask 0x1201df includes 0x40, FILE_DELETE_CHILD, which lets them
         // delete what is inside whatever the access lists of the children say.
         platform::FileHandle folder(
             ::open((root / "Windows").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         (void)platform::set_file_security(
             folder,
             *platform::object_security_from_sddl("O:SYD:(A;OICI;FA;;;SY)(A;;0x1201df;;;BU)", 1));
       },
       MigrationError::Untrusted},
      {"a disk serial that changes between the two readings",
       [&] {
         (void)platform::replace_storage_device_after_next_query(
             root, 0, storage_descriptor("WD-7QX3", 11));
       },
       MigrationError::Binding},
      {"a system volume that is not NTFS",
       [&] { (void)platform::set_volume_facts(root, 'C', {"FAT32", false}); },
       MigrationError::plain(Variant::UnsupportedWindows)},
  };
  // The order matters: what the last case left is removed, the sound answers are laid down again,
  // and only then is one spoiled. A fault left in place could stop the next case early with the
  // wrong error. A missing directory is no error to remove_all, so the first round needs no
  // special care.
  for (const auto& c : cases) {
    std::filesystem::remove_all(root / "faults");
    std::filesystem::remove_all(root / "volumes");
    std::filesystem::remove_all(root / "Windows");
    testing::lay_down_machine_identity(root);
    c.arrange();
    auto identity = read();
    ASSERT_FALSE(identity.ok()) << c.what;
    EXPECT_EQ(identity.error(), c.expected) << c.what << ": " << identity.error().debug();
  }
}

}  // namespace
}  // namespace quorvan::migration
