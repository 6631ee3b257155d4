// The driver's diagnostic in an installer report: the code text of its admission and identity
// records, and the newest such entry of the driver in the System log since a minute before the
// process started, found within the newest 512 records.

#include "quorvan_migration/operations/driver_diagnostics.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/little_endian.hpp"
#include "platform/files/machine_root.hpp"
#include "quorvan_migration/operations/process_checks.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

// `place` packs three numbers: the upper half prints after p, the second-lowest byte after i and
// the lowest after l, and 0xFF in one of the two bytes leaves its part out. The default 3, 1, 0xFF
// therefore reads p3i1.
struct Words {
  const char* magic = "G2A1";
  std::uint32_t step = 0x0105;
  std::uint32_t status = 0xC0000022;
  std::uint32_t value = 0;
  std::uint32_t place = 3u << 16 | 1u << 8 | 0xFF;
};

// An error-log packet: `lead` bytes before the magic, then the record's words.
std::vector<std::uint8_t> packet(const Words& w, std::size_t lead = 40, std::size_t words = 18) {
  std::vector<std::uint8_t> data(lead + 4 * words, 0);
  std::memcpy(data.data() + lead, w.magic, 4);
  base::store_le<std::uint32_t>(data.data() + lead + 8, w.step);
  base::store_le<std::uint32_t>(data.data() + lead + 12, w.status);
  base::store_le<std::uint32_t>(data.data() + lead + 16, w.value);
  // The place is the seventh word, at byte 24, so a packet of six words or fewer has no room for
  // it.
  if (words > 6) base::store_le<std::uint32_t>(data.data() + lead + 24, w.place);
  return data;
}

// The step and status print as hexadecimal padded to four and eight digits, but a longer step is
// not cut: 0x12345 stays 12345. An identity record prints its value in decimal instead of a place.
// The cut cases are one word short of the 18 and 12 words that pass, and offset 42 fails where 0,
// 40 and 48 are found.
TEST(DriverDiagnostic, RecordsBecomeTheirCodeText) {
  Words none;
  none.place = 3u << 16 | 0xFFFF;
  Words role;
  role.place = 7u << 16 | 0u << 8 | 2;
  Words small;
  small.status = 5;
  small.step = 0x12345;
  Words identity;
  identity.magic = "G2I1";
  identity.step = 7;
  identity.status = 0;
  identity.value = 42;
  const struct {
    const char* name;
    std::vector<std::uint8_t> data;
    std::optional<std::string> text;
  } cases[] = {
      {"index and no role", packet(Words{}), "g2a-0105-C0000022-p3i1"},
      {"neither index nor role", packet(none), "g2a-0105-C0000022-p3"},
      {"index zero and a role", packet(role), "g2a-0105-C0000022-p7i0l2"},
      {"short words are padded, long ones whole", packet(small), "g2a-12345-00000005-p3i1"},
      {"identity record", packet(identity, 40, 12), "g2i-0007-00000000-s42"},
      {"magic at a later boundary", packet(Words{}, 48), "g2a-0105-C0000022-p3i1"},
      {"magic at the start", packet(Words{}, 0), "g2a-0105-C0000022-p3i1"},
      {"magic off a boundary", packet(Words{}, 42), std::nullopt},
      {"admission record cut short", packet(Words{}, 40, 17), std::nullopt},
      {"identity record cut short", packet(identity, 40, 11), std::nullopt},
      {"no magic", std::vector<std::uint8_t>(120, 0x47), std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_driver_diagnostic(c.data), c.text);
  }
}

// Process creation times count 100 ns units from 1601. Taking off the distance to 1970 and
// dividing by ten million gives Unix seconds, rounded down, the scale in which the log entries
// below are written.
std::uint64_t process_start() {
  auto own = open_checked_process(platform::current_process_id());
  EXPECT_TRUE(own.ok());
  auto created = live_process_creation_time(own.value());
  EXPECT_TRUE(created.ok());
  return (created.value() - 116'444'736'000'000'000ull) / 10'000'000;
}

// Appends records to a source's log as the event log keeps them, with their own times.
void log_entry(const std::filesystem::path& root, std::string_view source, std::uint64_t time,
               std::uint32_t event_id, const std::vector<std::uint8_t>& data) {
  std::filesystem::create_directories(root / "eventlog");
  std::ofstream out(root / "eventlog" / (std::string(source) + ".jsonl"), std::ios::app);
  out << R"({"time_generated":)" << time << R"(,"event_type":1,"category":0,"event_id":)"
      << event_id << R"(,"process_id":1,"strings":[],"data":[)";
  // The widening to unsigned matters: a std::uint8_t would be streamed as a character and not as a
  // number.
  for (std::size_t i = 0; i < data.size(); ++i) out << (i ? "," : "") << unsigned{data[i]};
  out << "]}\n";
}

// The window reaches 60 seconds back from the start, and the entries are placed well apart from
// its edge by one second: 59 is found, 61 is not. Each part has a machine of its own, so no entry
// of the first can satisfy the second.
TEST(DriverDiagnostic, TheNewestDriverEntrySinceAMinuteBeforeTheStartIsFound) {
  const std::uint64_t start = process_start();
  Words older;
  older.step = 1;
  Words newer;
  newer.step = 2;
  {
    test::TemporaryMachine machine;
    EXPECT_EQ(read_driver_diagnostic(), std::nullopt);
    log_entry(machine.root(), kDriverEventSource, start - 59, 0xE0470102, packet(older));
    EXPECT_EQ(read_driver_diagnostic(), "g2a-0001-C0000022-p3i1");
    log_entry(machine.root(), kDriverEventSource, start - 10, 0xE0470102, packet(newer));
    // Another source's entry of the same number, and the driver's other events, are passed by.
    log_entry(machine.root(), "OtherDriver", start, 0xE0470102, packet(Words{}));
    // This is the driver's newest entry of all, so still getting the one from ten seconds before
    // the start shows that the event number is checked as well as the source.
    log_entry(machine.root(), kDriverEventSource, start, 0xE0470103, packet(Words{}));
    EXPECT_EQ(read_driver_diagnostic(), "g2a-0002-C0000022-p3i1");
  }
  {
    test::TemporaryMachine machine;
    log_entry(machine.root(), kDriverEventSource, start - 61, 0xE0470101, packet(older));
    EXPECT_EQ(read_driver_diagnostic(), std::nullopt);
  }
}

// With 511 newer records the driver's entry is the 512th from the end and the last one looked at.
// With 600 it lies beyond the search, although its time is still inside the window.
TEST(DriverDiagnostic, TheSearchEndsAfter512NewerRecords) {
  const std::uint64_t start = process_start();
  for (const std::size_t others : {511u, 600u}) {
    SCOPED_TRACE(others);
    test::TemporaryMachine machine;
    log_entry(machine.root(), kDriverEventSource, start - 5, 0xE0470102, packet(Words{}));
    for (std::size_t i = 0; i < others; ++i) {
      log_entry(machine.root(), "Service Control Manager", start, 7036, {});
    }
    EXPECT_EQ(read_driver_diagnostic().has_value(), others < 512);
  }
}

}  // namespace
}  // namespace quorvan::migration
