/*
 * Follows application crash events from the event log to the short list shown to the user. The
 * fixture tests write events to the log and query them back, the record tests call the formatting
 * and XML reading functions directly, and the last test polls a CrashHistory with a counting
 * query. Polling takes the current time as an argument, so the 30 s interval is tested without
 * waiting.
 */
#include "client_gui/tasks/game_crashes.hpp"

#include <gtest/gtest.h>

#include "platform/model/event_log.hpp"
#include "platform/files/machine_root.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

// The fifteen texts of an application crash report, as the log keeps them.
std::vector<std::string> report(std::string app, std::string module = "UnityPlayer.dll",
                                std::string code = "c0000005", std::string path = "") {
  // An empty path places the program in the game's folder: "Tolvar.exe" becomes
  // C:\\Games\\Tolvar\\Tolvar.exe.
  if (path.empty()) path = "C:\\Games\\Tolvar\\" + app;
  return {app, "2.1.0.0", "6543210f", module, "2019.4.1.0", "5e8f1a2b", code, "00000000001a2b3c",
          "1f2c", "01d9a1b2c3d4e5f6", path, "C:\\Games\\Tolvar\\" + module, "id", "", ""};
}

// The source is registered in SetUp and released in TearDown, both within the lifetime of machine.
// SetUp may use ASSERT_TRUE, which a constructor can't.
class GameCrashesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::register_event_source("Application Error");
    ASSERT_TRUE(made);
    source = *made;
  }
  void TearDown() override { platform::deregister_event_source(source); }
  void crash(const std::vector<std::string>& strings, std::uint32_t id = 1000) {
    ASSERT_TRUE(platform::report_event(source, platform::event_type::kError, 0, id, strings));
  }
  test::TemporaryMachine machine;
  platform::EventSourceHandle source;
};

TEST_F(GameCrashesTest, OnlyTheThreeNewestCrashesOfTheGameAreListed) {
  auto none = query_game_crashes();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());  // no crash is not the failure record

  for (std::string module : {"one.dll", "two.dll", "three.dll", "four.dll", "five.dll"}) {
    crash(report("Tolvar.exe", module));
  }
  // These two are the newest entries, so they would take two of the three places if the limit
  // applied before the filter. notepad.exe gets a path in the game's folder through report(), so
  // the folder alone does not make a crash the game's; the second event has the right program but
  // the wrong event id.
  crash(report("notepad.exe"));
  crash(report("Tolvar.exe"), 1001);
  auto crashes = query_game_crashes();
  ASSERT_TRUE(crashes);
  ASSERT_EQ(crashes->size(), 3u);
  const std::string& detail = (*crashes)[0].detail;
  EXPECT_EQ((*crashes)[0].title, "Tolvar crash");
  // The newest crash comes first. Leading zeros of the offset are kept, and the time is only
  // checked for its final Z because the log sets it during the run.
  EXPECT_TRUE(detail.starts_with(
      "Tolvar.exe in five.dll \u00B7 exception 0xC0000005 \u00B7 offset 0x00000000001A2B3C \u00B7 "))
      << detail;
  EXPECT_TRUE(detail.ends_with("Z")) << detail;
  EXPECT_TRUE((*crashes)[1].detail.starts_with("Tolvar.exe in four.dll"));
  EXPECT_TRUE((*crashes)[2].detail.starts_with("Tolvar.exe in three.dll"));
}

TEST_F(GameCrashesTest, AFailingLogGivesTheOneFailureRecord) {
  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "EvtQuery", 5).ok());
  EXPECT_FALSE(query_game_crashes());
  // The first fault is cleared so that the second failure comes from EvtNext and not from EvtQuery
  // again.
  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "EvtQuery", std::nullopt).ok());
  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "EvtNext", 1359).ok());
  EXPECT_FALSE(query_game_crashes());
  // A failed query returns no list at all; poll_crash_history puts this record in its place.
  EXPECT_EQ(crash_history_unavailable(),
            (CrashList{{"Game crash details", "Windows crash history unavailable"}}));
}

TEST(GameCrashRecords, TheGameIsRecognisedAndEachPartJudgedOnItsOwn) {
  // The mixed spellings are deliberate input: TOLVAR.EXE is shown as Tolvar.exe, "c05" as 0xC05
  // and "0X1a2b" as 0x1A2B.
  CrashEventFields good{"TOLVAR.EXE", "C:\\x\\TOLVAR.EXE", "game.dll", "c05", "0X1a2b",
                        "2026-12-30T10:00:00.0000000Z"};
  EXPECT_EQ(tolvar_crash_record(good)->detail,
            "Tolvar.exe in game.dll \u00B7 exception 0xC05 \u00B7 offset 0x1A2B \u00B7 "
            "2026-12-30T10:00:00.0000000Z");
  struct Case {
    const char* name;
    CrashEventFields fields;
    std::optional<std::string> detail;
  };
  // Changes a copy of the good event, so each case differs from it only in what its lambda sets.
  auto with = [&](auto change) {
    CrashEventFields f = good;
    change(f);
    return f;
  };
  // A part that fails its check drops out together with its separator while the others stay:
  // exception "zz" leaves "Tolvar.exe in game.dll", then the offset and the time. The protected
  // launcher has the same name for both games, so its folder decides, compared without regard to
  // case. Only an event that is not the game's gives no record.
  const Case cases[] = {
      {"module with a parenthesis", with([](auto& f) { f.module_name = "game(1).dll"; }),
       "Tolvar.exe \u00B7 exception 0xC05 \u00B7 offset 0x1A2B \u00B7 2026-12-30T10:00:00.0000000Z"},
      {"module of 81 characters", with([](auto& f) { f.module_name = std::string(81, 'm'); }),
       "Tolvar.exe \u00B7 exception 0xC05 \u00B7 offset 0x1A2B \u00B7 2026-12-30T10:00:00.0000000Z"},
      {"exception zz", with([](auto& f) { f.exception_code = "zz"; }),
       "Tolvar.exe in game.dll \u00B7 offset 0x1A2B \u00B7 2026-12-30T10:00:00.0000000Z"},
      {"time without Z", with([](auto& f) { f.system_time = "2026-12-30T10:00:00"; }),
       "Tolvar.exe in game.dll \u00B7 exception 0xC05 \u00B7 offset 0x1A2B"},
      {"protected launcher in the game's folder",
       with([](auto& f) {
         f.app_name = "start_protected_game.exe";
         f.app_path = "D:\\SteamLibrary\\SteamApps\\Common\\Tolvar\\start_protected_game.exe";
       }),
       "start_protected_game.exe in game.dll \u00B7 exception 0xC05 \u00B7 offset 0x1A2B \u00B7 "
       "2026-12-30T10:00:00.0000000Z"},
      {"protected launcher of another game",
       with([](auto& f) {
         f.app_name = "start_protected_game.exe";
         f.app_path = "D:\\SteamLibrary\\steamapps\\common\\Other\\start_protected_game.exe";
       }),
       std::nullopt},
      {"another program", with([](auto& f) { f.app_name = "notepad.exe"; }), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = tolvar_crash_record(c.fields);
    // Presence is compared first, so that c.detail holds a value when it is read below.
    ASSERT_EQ(record.has_value(), c.detail.has_value());
    if (record) {
      EXPECT_EQ(record->detail, *c.detail);
    }
  }
}

TEST(GameCrashRecords, HexCodesAreNormalised) {
  // A prefix in either case is taken off, the digits are raised to upper case and "0x" is put in
  // front. Sixteen digits are accepted, while seventeen, none or a letter outside a to f give
  // nothing.
  EXPECT_EQ(normalise_hex_code("c05"), "0xC05");
  EXPECT_EQ(normalise_hex_code("0X1a2b"), "0x1A2B");
  EXPECT_EQ(normalise_hex_code("0x"), std::nullopt);
  EXPECT_EQ(normalise_hex_code(std::string(17, 'a')), std::nullopt);
  EXPECT_EQ(normalise_hex_code(std::string(16, 'a')), "0x" + std::string(16, 'A'));
  EXPECT_EQ(normalise_hex_code("12g"), std::nullopt);
}

TEST(GameCrashRecords, ARenderingIsReadWithItsDataInPieces) {
  platform::EventRecord record;
  record.time_generated = 1'798'624'800;  // 2026-12-30T10:00:00Z
  record.event_id = 1000;
  record.strings = report("Tolvar.exe", "a&b.dll");
  auto fields = read_crash_event_xml(platform::render_event_xml("Application Error", record));
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->app_name, "Tolvar.exe");
  EXPECT_EQ(fields->module_name, "a&b.dll");  // an entity splits the text in pieces
  EXPECT_EQ(fields->exception_code, "c0000005");
  EXPECT_EQ(fields->system_time, "2026-12-30T10:00:00.0000000Z");
  std::u16string cut = platform::render_event_xml("Application Error", record);
  cut.resize(cut.size() / 2);
  // The final NUL is put back so that the cut XML is the reason for the refusal; the missing NUL
  // is tested separately below.
  cut.push_back(u'\0');
  EXPECT_FALSE(read_crash_event_xml(cut));
  EXPECT_FALSE(read_crash_event_xml(u"<Event/>"));  // no final NUL
}

TEST(CrashHistoryPolling, AQueryRunsEvery30sAndTheLastListStaysMeanwhile) {
  CrashHistory history;
  int queries = 0;
  bool fail_next = false;
  // The query runs on the worker thread but uses plain variables of the test. fail_next is
  // therefore set before the poll that starts a query, and queries is read after the worker is
  // joined.
  history.query = [&]() -> std::optional<CrashList> {
    ++queries;
    if (fail_next) return std::nullopt;
    return CrashList{{"Tolvar crash", "Tolvar.exe #" + std::to_string(queries)}};
  };
  std::vector<std::chrono::milliseconds> repaints;
  auto repaint_after = [&](std::chrono::milliseconds d) { repaints.push_back(d); };
  const auto t0 = std::chrono::steady_clock::now();
  // The first poll starts the query and has no list yet, which is different from an empty list.
  EXPECT_FALSE(poll_crash_history(history, {}, repaint_after, t0));
  ASSERT_TRUE(history.pending && history.worker);
  // Joining by hand makes sure that the next poll finds the answer, with no sleeping.
  history.worker->join();  // the answer is there once the worker has ended
  history.worker.reset();
  const auto& first = poll_crash_history(history, {}, repaint_after, t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at(0).detail, "Tolvar.exe #1");
  // With the answer in, a repaint is requested for the moment the next query is due.
  EXPECT_EQ(repaints.back(), std::chrono::seconds(30));
  // 29 s on nothing new starts; at 30 s the next query starts and the old list stays meanwhile.
  poll_crash_history(history, {}, repaint_after, t0 + std::chrono::seconds(29));
  EXPECT_FALSE(history.pending);
  fail_next = true;
  const auto& shown = poll_crash_history(history, {}, repaint_after, t0 + std::chrono::seconds(30));
  EXPECT_EQ(shown->at(0).detail, "Tolvar.exe #1");
  ASSERT_TRUE(history.pending);
  history.worker->join();
  history.worker.reset();
  // A failed query replaces the old list with the failure record; the list is only kept while the
  // query is running.
  EXPECT_EQ(*poll_crash_history(history, {}, repaint_after, t0 + std::chrono::seconds(31)),
            crash_history_unavailable());
  // Five polls led to two queries, started at t0 and at t0 + 30 s.
  EXPECT_EQ(queries, 2);
}

}  // namespace
}  // namespace quorvan::client_gui
