/*
 * Drives the event log through a temporary machine: sources are registered, records are reported
 * through the returned handles, and the log is read back by machine root and source name. The
 * machine is declared before the first registration, because registering takes no root while the
 * reads look under machine.root(). Injected faults and a lowered file-size limit provoke failures,
 * and the reads after them show what was left in the log.
 */
#include "platform/event_log.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "platform/machine_root.hpp"
#include "testing/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

TEST(EventLog, AppendsRecordsPerSourceAndReadsThemBack) {
  test::TemporaryMachine machine;
  auto a = register_event_source("SourceA");
  auto b = register_event_source("SourceB");
  ASSERT_TRUE(a.ok() && b.ok());
  std::string one[] = {"first"};
  // The log keeps one record per line, so the newline has to be escaped on writing; the empty
  // string must keep its place in the list.
  std::string two[] = {"", "line\nwith \"quotes\""};
  std::uint8_t data[] = {0, 255};
  ASSERT_TRUE(report_event(a.value(), event_type::kError, 0, 18226, one).ok());
  ASSERT_TRUE(report_event(b.value(), event_type::kWarning, 3, 7, two, data).ok());
  ASSERT_TRUE(report_event(a.value(), event_type::kInformation, 0, 18228, two).ok());
  deregister_event_source(a.value());
  // The handle value is still held, but its source is gone, so this report fails and adds no third
  // record to SourceA.
  auto after_deregistering = report_event(a.value(), event_type::kError, 0, 1, one);
  ASSERT_FALSE(after_deregistering.ok());
  EXPECT_EQ(after_deregistering.error().code, win32::kInvalidHandle);

  // Reading goes by name and needs no handle, so the records outlive the deregistered source.
  auto records = read_event_records(machine.root(), "SourceA");
  ASSERT_TRUE(records.ok()) << records.error().message;
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].event_id, 18226u);
  EXPECT_EQ((*records)[0].event_type, event_type::kError);
  EXPECT_EQ((*records)[0].strings, std::vector<std::string>{"first"});
  EXPECT_EQ((*records)[0].process_id, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ((*records)[1].strings, std::vector<std::string>(std::begin(two), std::end(two)));
  auto other = read_event_records(machine.root(), "SourceB");
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0].category, 3u);
  EXPECT_EQ((*other)[0].data, (std::vector<std::uint8_t>{0, 255}));
  // A source that was never registered reads as an empty list, not as an error.
  auto none = read_event_records(machine.root(), "Never");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(EventLog, InjectedFaultsFailTheirCallAndWriteNothing) {
  struct Case {
    const char* operation;
    std::uint32_t code;
  };
  // The first case fails at registration, so no report is attempted; the second registers normally
  // and fails in report_event. Either way the injected code must come back unchanged.
  for (const Case c : {Case{"RegisterEventSourceW", 5}, Case{"ReportEventW", 1502}}) {
    test::TemporaryMachine machine;
    ASSERT_TRUE(set_injected_fault(machine.root(), c.operation, c.code).ok());
    std::string text[] = {"lost"};
    // Stays 0 when both calls succeed, which then fails the comparison with the expected code.
    std::uint32_t failed = 0;
    auto source = register_event_source("Faulty");
    if (!source.ok()) {
      failed = source.error().code;
    } else if (auto r = report_event(source.value(), event_type::kError, 0, 1, text); !r.ok()) {
      failed = r.error().code;
    }
    EXPECT_EQ(failed, c.code) << c.operation;
    auto records = read_event_records(machine.root(), "Faulty");
    ASSERT_TRUE(records.ok());
    EXPECT_TRUE(records->empty()) << c.operation;
    ASSERT_TRUE(set_injected_fault(machine.root(), c.operation, std::nullopt).ok());
    EXPECT_TRUE(register_event_source("Faulty").ok());
  }
}

// A record the file could only take part of is not left behind to spoil the records after it.
TEST(EventLog, ARecordCutShortLeavesTheLogReadable) {
  test::TemporaryMachine machine;
  auto source = register_event_source("Cut");
  ASSERT_TRUE(source.ok());
  std::string first[] = {"kept"};
  // Creates the log file, whose size is needed below to place the limit.
  ASSERT_TRUE(report_event(source.value(), event_type::kError, 0, 1, first).ok());
  auto file = machine.root() / "eventlog" / "Cut.jsonl";
  // The file may grow by a few bytes only, as on a disk about to fill.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, whose default action ends the process; once ignored,
  // the write reports an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Eight bytes are fewer than the nine characters of "cut short" alone, so the record cannot fit.
  // Only the soft limit is lowered, which lets the saved value be restored.
  small.rlim_cur = std::filesystem::file_size(file) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string cut[] = {"cut short"};
  auto failed = report_event(source.value(), event_type::kError, 0, 2, cut);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, win32::kWriteFault);  // a short write, not a refused one
  std::string last[] = {"after"};
  // Had the partial bytes stayed, this record would continue the broken line instead of starting
  // its own.
  ASSERT_TRUE(report_event(source.value(), event_type::kError, 0, 3, last).ok());

  auto records = read_event_records(machine.root(), "Cut");
  ASSERT_TRUE(records.ok()) << records.error().message;
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].event_id, 1u);
  EXPECT_EQ((*records)[1].event_id, 3u);
}

TEST(EventLog, RefusesSourceNamesThatLeaveTheLog) {
  test::TemporaryMachine machine;
  // The name becomes a file name in the log folder, so an empty name, a parent reference and both
  // kinds of slash are refused.
  for (const char* name : {"", "..", "a/b", "..\\x"}) {
    auto source = register_event_source(name);
    ASSERT_FALSE(source.ok()) << name;
    EXPECT_EQ(source.error().code, win32::kInvalidParameter);
  }
}

}  // namespace
}  // namespace quorvan::platform
