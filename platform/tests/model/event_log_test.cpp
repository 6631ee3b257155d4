#include "platform/model/event_log.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>

#include "platform/files/machine_root.hpp"
#include "testing/processes/crash_loop.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

TEST(EventLog, AppendsRecordsPerSourceAndReadsThemBack) {
  test::TemporaryMachine machine;
  auto a = register_event_source("SourceA");
  auto b = register_event_source("SourceB");
  ASSERT_TRUE(a.ok() && b.ok());
  std::string one[] = {"first"};
  std::string two[] = {"", "line\nwith \"quotes\""};
  std::uint8_t data[] = {0, 255};
  ASSERT_TRUE(report_event(a.value(), event_type::kError, 0, 18226, one).ok());
  ASSERT_TRUE(report_event(b.value(), event_type::kWarning, 3, 7, two, data).ok());
  ASSERT_TRUE(report_event(a.value(), event_type::kInformation, 0, 18228, two).ok());
  deregister_event_source(a.value());
  auto after_deregistering = report_event(a.value(), event_type::kError, 0, 1, one);
  ASSERT_FALSE(after_deregistering.ok());
  EXPECT_EQ(after_deregistering.error().code, win32::kInvalidHandle);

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
  auto none = read_event_records(machine.root(), "Never");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(EventLog, InjectedFaultsFailTheirCallAndWriteNothing) {
  struct Case {
    const char* operation;
    std::uint32_t code;
  };
  for (const Case c : {Case{"RegisterEventSourceW", 5}, Case{"ReportEventW", 1502}}) {
    test::TemporaryMachine machine;
    ASSERT_TRUE(set_injected_fault(machine.root(), c.operation, c.code).ok());
    std::string text[] = {"lost"};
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
  ASSERT_TRUE(report_event(source.value(), event_type::kError, 0, 1, first).ok());
  auto file = machine.root() / "eventlog" / "Cut.jsonl";
  // The file may grow by a few bytes only, as on a disk about to fill.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  const auto before = std::filesystem::file_size(file);
  small.rlim_cur = before + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string cut[] = {"cut short"};
  auto failed = report_event(source.value(), event_type::kError, 0, 2, cut);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, win32::kWriteFault);  // a short write, not a refused one
  // The bytes the file took of the failed record are taken back, not left as a damaged line.
  EXPECT_EQ(std::filesystem::file_size(file), before);
  std::string last[] = {"after"};
  ASSERT_TRUE(report_event(source.value(), event_type::kError, 0, 3, last).ok());

  std::size_t refused = 0;
  auto records = read_event_records(machine.root(), "Cut", &refused);
  ASSERT_TRUE(records.ok()) << records.error().message;
  EXPECT_EQ(refused, 0u);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].event_id, 1u);
  EXPECT_EQ((*records)[1].event_id, 3u);
}

// Whatever the writer takes, the reader reads: a text that is not UTF-8 is kept with U+FFFD in
// place of each byte that does not belong to a character, and the records around it stay.
TEST(EventLog, TextThatIsNotUtf8IsWrittenReadably) {
  test::TemporaryMachine machine;
  auto source = register_event_source("Bytes");
  ASSERT_TRUE(source.ok());
  struct Case {
    std::string written;
    std::string read;
  };
  const Case cases[] = {
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},  // kept as it is
      {"a\xff\x62", "a\xef\xbf\xbd\x62"},                        // a byte no character starts with
      {"\xc3", "\xef\xbf\xbd"},                                  // cut short at the end
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // an overlong form
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
  };
  for (const auto& c : cases) {
    std::string text[] = {c.written};
    ASSERT_TRUE(report_event(source.value(), event_type::kWarning, 0, 18230, text).ok());
  }
  std::size_t refused = 99;
  auto records = read_event_records(machine.root(), "Bytes", &refused);
  ASSERT_TRUE(records.ok()) << records.error().message;
  EXPECT_EQ(refused, 0u);
  ASSERT_EQ(records->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*records)[i].strings, std::vector<std::string>{cases[i].read}) << i;
  }
}

// A foreign or damaged line costs that line only.
TEST(EventLog, ReaderRefusesAForeignOrDamagedLineAndReadsTheRest) {
  test::TemporaryMachine machine;
  auto source = register_event_source("Mixed");
  ASSERT_TRUE(source.ok());
  std::string text[] = {"kept"};
  ASSERT_TRUE(report_event(source.value(), event_type::kError, 0, 1, text).ok());
  const auto file = machine.root() / "eventlog" / "Mixed.jsonl";
  std::ofstream(file, std::ios::app) << "not a record\n"
                                     << R"({"time_generated":1,"event_type":1})"
                                     << "\n"
                                     << "{\"time_generated\":1,\"strings\":[\"\xff\"]}\n";
  ASSERT_TRUE(report_event(source.value(), event_type::kError, 0, 2, text).ok());
  // A record a crash cut short, without its line end: the next record still stands alone.
  std::ofstream(file, std::ios::app) << R"({"time_generated":1,"event_ty)";
  ASSERT_TRUE(report_event(source.value(), event_type::kError, 0, 3, text).ok());

  std::size_t refused = 0;
  auto records = read_event_records(machine.root(), "Mixed", &refused);
  ASSERT_TRUE(records.ok()) << records.error().message;
  EXPECT_EQ(refused, 4u);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].event_id, 1u);
  EXPECT_EQ((*records)[1].event_id, 2u);
  EXPECT_EQ((*records)[2].event_id, 3u);
}

// Stopped or failed at any write or flush, a report leaves the log with the record or without
// it, and the log stays readable.
TEST(EventLog, AReportIsAllOrNothingAtEveryStep) {
  test::TemporaryMachine machine;
  const auto file = machine.root() / "eventlog" / "Crash.jsonl";
  std::string before[] = {"before"};
  std::string after[] = {"after"};
  testing::CrashCommit commit;
  commit.prepare = [&] {
    std::filesystem::remove(file);
    auto source = register_event_source("Crash");
    ASSERT_TRUE(source.ok());
    ASSERT_TRUE(report_event(source.value(), event_type::kError, 0, 1, before).ok());
  };
  commit.commit = [&] {
    auto source = register_event_source("Crash");
    return source.ok() && report_event(source.value(), event_type::kError, 0, 2, after).ok();
  };
  commit.inspect = [&] {
    auto records = read_event_records(machine.root(), "Crash");
    if (!records.ok() || records->empty() || (*records)[0].strings[0] != "before") {
      return testing::StoredState::damaged;
    }
    if (records->size() == 1) return testing::StoredState::old_state;
    return records->size() == 2 && (*records)[1].strings[0] == "after"
               ? testing::StoredState::new_state
               : testing::StoredState::damaged;
  };
  auto report = testing::run_crash_loop(commit);
  EXPECT_TRUE(report.faults.empty()) << report.faults.front();
  EXPECT_EQ(report.steps, 2u);  // the append and its flush
}

TEST(EventLog, TheSystemLogReadsBackwardsAcrossSourcesNewestFirst) {
  test::TemporaryMachine machine;
  auto none = read_system_log_backwards(machine.root(), 10);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Times set by hand: two sources interleaved, one second apart, and a tie within a source.
  std::filesystem::create_directories(machine.root() / "eventlog");
  const auto line = [](std::uint64_t time, std::uint32_t id) {
    return R"({"time_generated":)" + std::to_string(time) +
           R"(,"event_type":1,"category":0,"event_id":)" + std::to_string(id) +
           R"(,"process_id":1,"strings":[],"data":[]})" + "\n";
  };
  std::ofstream(machine.root() / "eventlog" / "A.jsonl") << line(100, 1) << line(102, 3)
                                                           << line(102, 4);
  std::ofstream(machine.root() / "eventlog" / "B.jsonl") << line(101, 2) << line(103, 5);
  auto all = read_system_log_backwards(machine.root(), 10);
  ASSERT_TRUE(all.ok());
  std::vector<std::pair<std::string, std::uint32_t>> order;
  for (const auto& r : all.value()) order.emplace_back(r.source, r.record.event_id);
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"B", 5}, {"A", 4}, {"A", 3}, {"B", 2}, {"A", 1}};
  EXPECT_EQ(order, expected);
  auto newest = read_system_log_backwards(machine.root(), 2);
  ASSERT_TRUE(newest.ok());
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ(newest->back().record.event_id, 4u);
}

TEST(EventLog, RefusesSourceNamesThatLeaveTheLog) {
  test::TemporaryMachine machine;
  for (const char* name : {"", "..", "a/b", "..\\x"}) {
    auto source = register_event_source(name);
    ASSERT_FALSE(source.ok()) << name;
    EXPECT_EQ(source.error().code, win32::kInvalidParameter);
  }
}

}  // namespace
}  // namespace quorvan::platform
