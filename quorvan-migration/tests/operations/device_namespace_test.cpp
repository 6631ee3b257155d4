// The passive listing of the object manager directories that name the driver's device.
#include "quorvan_migration/operations/device_namespace.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/little_endian.hpp"
#include "platform/model/device_channel.hpp"
#include "platform/files/machine_root.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

// One answer of a scripted directory: a status and the entry it hands over.
struct Answer {
  std::uint32_t status = 0;
  // An empty name lays out no entry: only the patches touch the buffer, and the length reported by
  // default is 0.
  std::u16string name;
  std::u16string type = u"Device";
  // Changes to the written bytes: (offset, value) pairs, applied after the entry is laid out.
  std::vector<std::pair<std::size_t, std::uint8_t>> patch{};
  std::optional<std::uint32_t> returned{};
};

constexpr std::uint32_t kNoMore = 0x8000001A;

// Writes one counted string, its header at `at` and its text at `offset`. The lengths count bytes,
// so "Null" gives 8 and, with room for a terminator, 10. The header holds the address of the text
// inside the same buffer; the null name case clears exactly those eight bytes.
void put(std::span<std::uint8_t> b, std::size_t at, std::size_t offset, std::u16string_view text) {
  base::store_le<std::uint16_t>(&b[at], static_cast<std::uint16_t>(text.size() * 2));
  base::store_le<std::uint16_t>(&b[at + 2], static_cast<std::uint16_t>(text.size() * 2 + 2));
  base::store_le<std::uint64_t>(&b[at + 8], reinterpret_cast<std::uintptr_t>(b.data() + offset));
  for (std::size_t i = 0; i < text.size(); ++i) {
    base::store_le<std::uint16_t>(&b[offset + 2 * i], static_cast<std::uint16_t>(text[i]));
  }
}

// The position sits behind a shared pointer because the lambda is const and could not advance a
// counter captured by value. Copies of the query share the position too.
DirectoryQuery scripted(std::vector<Answer> answers) {
  auto next = std::make_shared<std::size_t>(0);
  return [answers = std::move(answers), next](std::span<std::uint8_t> b, bool,
                                              std::uint32_t& returned) -> std::uint32_t {
    returned = 0;
    // Running out of answers ends the listing normally, so an empty script plays an empty
    // directory.
    if (*next >= answers.size()) return kNoMore;
    const Answer& a = answers[(*next)++];
    std::size_t length = 0;
    if (!a.name.empty()) {
      // Two 16-byte string headers come first, then the name and its two-byte terminator. For
      // "Null" the type starts at 32 + 8 + 2 = 42, and with "Device" the entry ends at 42 + 12 + 2
      // = 56.
      const std::size_t type_at = 32 + 2 * a.name.size() + 2;
      put(b, 0, 32, a.name);
      put(b, 16, type_at, a.type);
      length = type_at + 2 * a.type.size() + 2;
    }
    // Patching comes last so that a case can spoil single header bytes of an otherwise good entry,
    // or put a byte where no entry was written.
    for (const auto& [at, v] : a.patch) b[at] = v;
    returned = a.returned.value_or(static_cast<std::uint32_t>(length));
    return a.status;
  };
}

// The bad lengths sit at edges: 31 is one byte short of the two headers, and 40 stops where the
// text of "Null" ends, before its terminator and the type at 42. The observed count covers the
// good entries before the bad one, so "Null" followed by "NULL" counts 1.
TEST(DeviceNamespace, EachMalformedAnswerStopsItsDirectoryWithItsReason) {
  const struct {
    const char* name;
    std::vector<Answer> answers;
    std::optional<std::string> error;
    std::uint32_t observed;
    std::size_t matches;
  } cases[] = {
      {"empty", {}, std::nullopt, 0, 0},
      {"a match letter case aside, a longer name none",
       {{0, u"quorvanwfpv1GEN2"}, {0, u"QuorvanWfpV1Gen2Old"}},
       std::nullopt,
       2,
       1},
      {"a terminal answer with a byte",
       {{kNoMore, u"", u"", {{5, 1}}, 32}},
       "directory_contradictory_terminal_output",
       0,
       0},
      {"a terminal answer of 32 zero bytes", {{kNoMore, u"", u"", {}, 32}}, std::nullopt, 0, 0},
      {"a failed query after an entry",
       {{0, u"Null"}, {0xC0000022, u""}},
       "NtQueryDirectoryObject(single_entry)",
       1,
       0},
      {"a length beyond the buffer",
       {{0, u"Null", u"Device", {}, 131'073}},
       "directory_return_length",
       0,
       0},
      {"a short header", {{0, u"Null", u"Device", {}, 31}}, "directory_entry_header", 0, 0},
      {"a null name",
       {{0,
         u"Null",
         u"Device",
         {{8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0}}}},
       "directory_string_pointer",
       0,
       0},
      {"a name past the returned bytes",
       {{0, u"Null", u"Device", {}, 40}},
       "directory_string_bounds",
       0,
       0},
      {"an odd name length", {{0, u"Null", u"Device", {{0, 7}}}}, "directory_string_bounds", 0, 0},
      {"an unpaired surrogate",
       {{0, std::u16string(u"Q") + char16_t(0xD800) + u"x"}},
       "directory_string_utf16",
       0,
       0},
      {"a NUL inside the name", {{0, std::u16string(u"Q\0x", 3)}}, "directory_embedded_nul", 0, 0},
      {"names that differ in letter case",
       {{0, u"Null"}, {0, u"NULL"}},
       "duplicate_directory_entry",
       1,
       0},
  };
  for (const auto& c : cases) {
    DeviceDirectoryObservation record;
    // The record is filled while answers are read and keeps its counts after a failure, so they
    // are checked on both paths.
    auto collected = collect_directory_entries(record, scripted(c.answers));
    EXPECT_EQ(collected.ok(), !c.error) << c.name;
    if (c.error && !collected.ok()) {
      EXPECT_EQ(collected.error().operation, *c.error) << c.name;
    }
    EXPECT_EQ(record.enumeration_complete, !c.error) << c.name;
    EXPECT_EQ(record.entries_observed, c.observed) << c.name;
    EXPECT_EQ(record.exact_matches.size(), c.matches) << c.name;
  }
}

TEST(DeviceNamespace, TheServedDeviceIsADeviceAndALink) {
  test::TemporaryMachine machine;
  // The listener is the one thing added to the fresh machine, so each directory holds a single
  // name and the count below is 1.
  auto listener = platform::DeviceListener::listen("\\\\.\\QuorvanWfpV1Gen2");
  ASSERT_TRUE(listener.ok());
  const auto seen = list_passive_device_namespace();
  ASSERT_EQ(seen.directories[0].directory, "\\Device");
  ASSERT_EQ(seen.directories[1].directory, "\\GLOBAL??");
  EXPECT_EQ(seen.directories[0].exact_matches, std::vector<DeviceNameMatch>{{"Device"}});
  EXPECT_EQ(seen.directories[1].exact_matches, std::vector<DeviceNameMatch>{{"SymbolicLink"}});
  for (const auto& d : seen.directories) {
    EXPECT_TRUE(d.enumeration_complete);
    EXPECT_EQ(d.entries_observed, 1u);
    EXPECT_FALSE(d.error.has_value());
  }
}

// No query is made to fail here, yet a failed close alone takes the completeness away from the
// listing. The injected code 6 comes back in the last two fields of the error.
TEST(DeviceNamespace, AFailedCloseAfterACompleteListingIsItsError) {
  test::TemporaryMachine machine;
  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "CloseHandle.directory", 6).ok());
  const auto seen = list_passive_device_namespace();
  for (const auto& d : seen.directories) {
    EXPECT_FALSE(d.enumeration_complete);
    ASSERT_TRUE(d.error.has_value());
    EXPECT_EQ(*d.error,
              (NativeNamespaceError{"CloseHandle(passive_directory)", std::nullopt, 6, 6}));
  }
}

}  // namespace
}  // namespace quorvan::migration
