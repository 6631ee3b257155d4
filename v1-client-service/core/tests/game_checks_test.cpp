#include "v1_client_service/game_checks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "platform/files/file_signature.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_data_plane/catalog.hpp"

extern char** environ;

namespace quorvan::v1_client_service {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

ProcessMatcher matcher(std::string exe, std::optional<std::string> publisher) {
  ProcessMatcher m;
  m.executable = std::move(exe);
  m.publisher = std::move(publisher);
  return m;
}

class GameChecks : public ::testing::Test {
 protected:
  fs::path host(std::string_view windows) { return *platform::host_path_of(windows); }

  void make_file(std::string_view windows, std::string_view bytes = "MZ image") {
    const fs::path path = host(windows);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Signs the file with `publisher` and trusts that publisher's root.
  void sign(std::string_view windows, const testing::TestPublisher& publisher) {
    const fs::path path = host(windows);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(platform::signature_path_of(path), std::ios::binary)
        << publisher.sign_detached(bytes);
    const fs::path roots = machine_.root() / "ProgramData" / "Quorvan" / "publisher-roots.pem";
    fs::create_directories(roots.parent_path());
    std::ofstream(roots, std::ios::app) << publisher.root_pem();
  }

  test::TemporaryMachine machine_;
};

TEST_F(GameChecks, ConfiguredFileVerifiesWithItsStepAtEachFailure) {
  const testing::TestPublisher games("Example Games");
  const testing::TestPublisher other("Someone Else");
  make_file("C:\\Games\\game.exe");
  sign("C:\\Games\\game.exe", games);
  make_file("C:\\Games\\foreign.exe");
  sign("C:\\Games\\foreign.exe", other);
  make_file("C:\\Games\\unsigned.exe");

  const std::vector<ProcessMatcher> by_publisher{matcher("game.exe", "Example Games")};
  const std::vector<ProcessMatcher> foreign{matcher("foreign.exe", "Example Games")};
  const std::vector<ProcessMatcher> unsigned_file{matcher("unsigned.exe", "Example Games")};
  const std::vector<ProcessMatcher> no_publisher{matcher("game.exe", std::nullopt)};
  const std::vector<ProcessMatcher> blank_publisher{matcher("game.exe", "  ")};
  const std::vector<ProcessMatcher> duplicated{by_publisher[0], by_publisher[0]};

  struct Case {
    const char* name;
    const std::vector<ProcessMatcher>* matchers;
    const char* path;
    std::optional<SetupStep> step;  // none: verified
    std::string message;            // empty: any non-empty text
  };
  const Case cases[] = {
      {"verified", &by_publisher, "C:\\Games\\game.exe", std::nullopt, ""},
      {"missing file", &by_publisher, "C:\\Games\\absent.exe", SetupStep::file_validation, ""},
      {"unsigned", &unsigned_file, "C:\\Games\\unsigned.exe", SetupStep::publisher_unverified, ""},
      {"other publisher", &foreign, "C:\\Games\\foreign.exe", SetupStep::catalogue_mismatch,
       "configured file outside approved catalogue"},
      {"no publisher matcher", &no_publisher, "C:\\Games\\game.exe", SetupStep::catalogue_mismatch,
       "configured file outside approved catalogue"},
      {"blank publisher", &blank_publisher, "C:\\Games\\game.exe", SetupStep::catalogue_mismatch,
       v1_data_plane::validate_process_matchers(blank_publisher).error().message},
      {"invalid matchers", &duplicated, "C:\\Games\\game.exe", SetupStep::catalogue_mismatch,
       v1_data_plane::validate_process_matchers(duplicated).error().message},
  };
  for (const Case& c : cases) {
    std::atomic<std::uint16_t> indicator{0};
    auto result = verify_configured_game_file(*c.matchers, c.path, indicator);
    if (!c.step) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
      EXPECT_EQ(result->publisher, "Example Games");
      EXPECT_EQ(result->path, c.path);
      EXPECT_TRUE(platform::reverify_fenced_executable(result->fence).ok());
      EXPECT_EQ(indicator.load(), 1) << c.name;
      continue;
    }
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().step, *c.step) << c.name;
    EXPECT_EQ(indicator.load(), static_cast<std::uint16_t>(*c.step)) << c.name;
    if (c.message.empty()) {
      EXPECT_FALSE(result.error().message.empty()) << c.name;
    } else {
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
}

TEST_F(GameChecks, ConfiguredPathMustBeUtf8) {
  const std::string path = "C:\\Games\\g\xff.exe";
  make_file(path);
  std::atomic<std::uint16_t> indicator{0};
  auto result = verify_configured_game_file(std::vector{matcher("g.exe", "P")}, path, indicator);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (StepFailure{SetupStep::file_validation, "game path encoding"}));
}

TEST_F(GameChecks, ExecutableChangedDuringThePublisherCheck) {
  const testing::TestPublisher games("Example Games");
  make_file("C:\\Games\\game.exe");
  sign("C:\\Games\\game.exe", games);
  // The roots file as a pipe holds the publisher check until the file has been changed.
  const fs::path roots = machine_.root() / "ProgramData" / "Quorvan" / "publisher-roots.pem";
  const std::string root_pem = games.root_pem();
  fs::remove(roots);
  ASSERT_EQ(::mkfifo(roots.c_str(), 0600), 0);
  std::atomic<std::uint16_t> indicator{0};
  auto check = std::async(std::launch::async, [&] {
    return verify_configured_game_file(std::vector{matcher("game.exe", "Example Games")},
                                       "C:\\Games\\game.exe", indicator);
  });
  {
    std::ofstream writer(roots);  // opens once the check reads the roots
    std::ofstream(host("C:\\Games\\game.exe"), std::ios::app) << "patched";
    writer << root_pem;
  }
  auto result = check.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            (StepFailure{SetupStep::file_validation, "game executable changed while fenced"}));
  EXPECT_EQ(indicator.load(), 1);
}

SelectedGameRecord game(std::string slug, std::vector<std::string> paths) {
  SelectedGameRecord record;
  record.entry.id = slug + "-id";
  record.entry.slug = slug;
  record.entry.display_name = slug;
  record.entry.executables = {"game.exe"};
  record.entry.process_matchers = {matcher("game.exe", "Example Games")};
  record.verified_paths = std::move(paths);
  return record;
}

SelectedGameRecord with_sibling(SelectedGameRecord record) {
  SelectedGameRecord sibling = record;
  sibling.family = AddressFamily::ipv6;
  record.siblings.push_back(sibling);
  return record;
}

TEST_F(GameChecks, FullSelectionOfSixtyFourScopesPassesAndOneMoreFails) {
  std::vector<SelectedGameRecord> games;
  for (int g = 0; g < 8; ++g) {
    std::vector<std::string> paths;
    for (int p = 0; p < 4; ++p) {
      paths.push_back("C:\\G" + std::to_string(g) + "\\p" + std::to_string(p) + ".exe");
      make_file(paths.back());
    }
    games.push_back(with_sibling(game("game-" + std::to_string(g), paths)));
  }
  EXPECT_TRUE(check_automatic_selection(games).ok());

  // The extra path is also invalid and a duplicate: capacity is judged first.
  games.push_back(game("game-0", {"relative.exe"}));
  auto over = check_automatic_selection(games);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "selected application scope capacity");
}

TEST_F(GameChecks, SelectionRulesRefuseWithTheirTexts) {
  for (const char* p : {"C:\\A\\a.exe", "C:\\B\\b.exe", "C:\\Real\\c.exe"}) make_file(p);
  fs::create_directory_symlink(host("C:\\Real"), host("C:\\Alias"));

  auto same_family = with_sibling(game("a", {"C:\\A\\a.exe"}));
  same_family.siblings[0].family = AddressFamily::ipv4;
  auto other_paths = with_sibling(game("a", {"C:\\A\\a.exe"}));
  other_paths.siblings[0].verified_paths = {"C:\\B\\b.exe"};
  auto nested = with_sibling(game("a", {"C:\\A\\a.exe"}));
  nested.siblings[0].siblings.push_back(nested.siblings[0]);
  auto two_siblings = with_sibling(with_sibling(game("a", {"C:\\A\\a.exe"})));
  auto other_entry = with_sibling(game("a", {"C:\\A\\a.exe"}));
  other_entry.siblings[0].entry.art = api_types::GameArtwork{"ab", 1, 1, 2, 3};
  auto bad_matchers = game("a", {"C:\\A\\a.exe"});
  bad_matchers.entry.process_matchers.clear();
  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) nine.push_back("C:\\N\\" + std::to_string(i) + ".exe");

  struct Case {
    const char* name;
    std::vector<SelectedGameRecord> games;
    std::string message;  // empty: passes
  };
  const std::string dual = "invalid dual-family game grouping";
  const Case cases[] = {
      {"two games", {game("a", {"C:\\A\\a.exe"}), game("b", {"C:\\B\\b.exe"})}, ""},
      {"duplicate slug",
       {game("a", {"C:\\A\\a.exe"}), game("a", {"C:\\B\\b.exe"})},
       "duplicate selected game"},
      {"sibling same family", {same_family}, dual},
      {"sibling other paths", {other_paths}, dual},
      {"sibling with sibling", {nested}, dual},
      {"two siblings", {two_siblings}, dual},
      {"sibling other entry", {other_entry}, dual},
      {"no matchers",
       {bad_matchers},
       v1_data_plane::validate_process_matchers(bad_matchers.entry.process_matchers)
           .error()
           .message},
      {"no paths", {game("a", {})}, "verified paths required"},
      {"nine paths", {game("a", nine)}, "verified paths required"},
      {"relative path", {game("a", {"A\\a.exe"})}, "invalid game path"},
      {"not an exe", {game("a", {"C:\\A\\a.txt"})}, "invalid game path"},
      {"same after normalising",
       {game("a", {"C:\\A\\a.exe"}), game("b", {"c:\\a/A.EXE"})},
       "selected games share application policy; independent routing refused"},
      {"alias through a link",
       {game("a", {"C:\\Real\\c.exe"}), game("b", {"C:\\Alias\\c.exe"})},
       "unsupported executable file or reparse traversal"},
      {"missing file", {game("a", {"C:\\A\\missing.exe"})}, "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto result = check_automatic_selection(c.games);
    if (c.message.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
}

TEST_F(GameChecks, GameFilesClassify) {
  make_file("C:\\G\\here.exe");
  fs::create_directories(host("C:\\G\\folder.exe"));
  make_file("C:\\G\\plain");
  EXPECT_TRUE(
      std::holds_alternative<platform::GameFileIdentity>(classify_game_file("C:\\G\\here.exe")));
  for (const char* missing : {"C:\\G\\absent.exe", "C:\\G\\plain\\x.exe", "C:\\No\\x.exe"}) {
    EXPECT_TRUE(std::holds_alternative<GameFileMissing>(classify_game_file(missing))) << missing;
  }
  // Not a file at all: a failure, not a missing file.
  EXPECT_TRUE(std::holds_alternative<GameFileFailed>(classify_game_file("C:\\G\\folder.exe")));
  // A path not in the local form is refused by the path rules: a failure, not a missing file.
  const auto relative = classify_game_file("relative.exe");
  ASSERT_TRUE(std::holds_alternative<GameFileFailed>(relative));
  EXPECT_EQ(std::get<GameFileFailed>(relative).failure.message,
            "absolute local DOS executable path required");
}

TEST(RestartPace, DoublesWithinAMinuteUpToThirtySecondsAndResetsAfter) {
  RestartPace pace;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<long> got;
  for (int i = 0; i < 6; ++i) {
    got.push_back(restart_backoff_delay(pace, now).count());
    now += seconds(59);
  }
  EXPECT_EQ(got, (std::vector<long>{2000, 4000, 8000, 16000, 30000, 30000}));
  now += seconds(1);  // exactly 60 s after the last start
  EXPECT_EQ(restart_backoff_delay(pace, now), milliseconds(2000));
  now += milliseconds(59999);
  EXPECT_EQ(restart_backoff_delay(pace, now), milliseconds(4000));
}

TEST_F(GameChecks, RunningCheckSeesAProcessOfTheWatchedPaths) {
  const fs::path image = host("C:\\Games\\sleeper.exe");
  fs::create_directories(image.parent_path());
  fs::copy_file("/bin/sleep", image);
  fs::permissions(image, fs::perms::owner_all);
  std::string arg0 = image.string();
  std::string arg1 = "30";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, image.c_str(), nullptr, nullptr, argv, environ), 0);
  // Exec replaces the image shortly after spawn returns; wait until /proc shows it.
  for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(child) + "/exe") != image;
       ++i) {
    ::usleep(2000);
  }
  auto running = make_running_check({"c:\\games\\SLEEPER.exe"})();
  auto other = make_running_check({"C:\\Games\\other.exe"})();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(*running);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
}

TEST(PrearmedScopeEnd, KeepsStepsAndClassesTheRest) {
  const StepFailure file{SetupStep::file_validation, "x"};
  EXPECT_EQ(classify_prearmed_scope_end(SetupFailure{file}), file);
  EXPECT_EQ(classify_prearmed_scope_end(SetupFailure{base::Error{"socket"}}),
            (StepFailure{SetupStep::udp, "socket"}));
  EXPECT_EQ(classify_prearmed_scope_end(std::nullopt),
            (StepFailure{SetupStep::scope_stopped, "prearmed native scope stopped"}));
}

TEST(PlainExePath, AcceptsOnlyAbsoluteExecutablePaths) {
  struct Case {
    std::string path;
    bool plain;
  };
  const Case cases[] = {
      {"C:\\Games\\a.exe", true},
      {"\\\\srv\\share\\a.EXE", true},
      {"C:\\Games\\..\\a.exe", false},
      {"C:\\Games\\a.exe.txt", false},
      {"Games\\a.exe", false},
      {"C:\\Ga\tmes\\a.exe", false},
      {"C:\\" + std::string(1017, 'a') + ".exe", true},
      {"C:\\" + std::string(1018, 'a') + ".exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_plain_exe_path(c.path), c.plain) << c.path.size();
}

}  // namespace
}  // namespace quorvan::v1_client_service
