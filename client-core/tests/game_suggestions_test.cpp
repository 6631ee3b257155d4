/*
 * Runs the open-window list, the inspection of a chosen program, the upload of a suggestion and
 * the pickup of its answer against a scripted desktop and a loopback backend. Desktop hands out
 * callbacks that read its live fields, so a test changes what the code sees by editing the struct,
 * even between two looks. SendGameSuggestion joins such a desktop to a FixtureBackend and a client
 * built from that backend's address and certificate; its send() runs the whole coroutine and
 * returns the failure sentence, or nothing when the suggestion was accepted. The pickup test needs
 * neither and works on the answer channel alone.
 */
#include "client_core/games/game_suggestions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "testing/run_coroutine.hpp"

namespace quorvan::client_core {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRequest;
using quorvan::testing::FixtureResponse;

constexpr std::uint32_t kOwnPid = 100;

// A desktop whose windows and process images the test sets, and may change between two looks.
struct Desktop {
  std::vector<platform::ListedWindow> windows;
  std::map<std::uint32_t, std::string> images;
  std::optional<std::string> signer;
  // Runs at the given look at the window list (0 is the first), before it is answered.
  std::map<int, std::function<void(Desktop&)>> at_look;
  // Its value before the increment is the key looked up in at_look, so entry 1 runs at the second
  // look.
  int looks = 0;

  // The callbacks capture this, so the Desktop must outlive the source and stay at its address.
  // Edits made after the source was built are still seen.
  OpenProgramSource source() {
    OpenProgramSource s;
    s.windows = [this] {
      // The look is counted even when no change is registered for it. A change runs before windows
      // is copied out, so the same look already answers with the changed list.
      if (auto change = at_look.find(looks++); change != at_look.end()) change->second(*this);
      return windows;
    };
    // A pid without an entry stands for a process whose image path cannot be read.
    s.image_path = [this](std::uint32_t pid) -> std::optional<std::string> {
      auto found = images.find(pid);
      if (found == images.end()) return std::nullopt;
      return found->second;
    };
    s.own_process_id = kOwnPid;
    s.publisher = [this](const fs::path&) { return signer; };
    return s;
  }
  void open(std::uint32_t pid, std::string image) {
    // The title is built before image is moved into the map; in the other order it would read a
    // moved-from string. Opening a pid twice adds a second window with the same key but keeps one
    // image.
    windows.push_back({"window of " + image, pid, "key-" + std::to_string(pid)});
    images[pid] = std::move(image);
  }
};

// The process id in the name keeps test processes that run side by side apart. Creating a
// directory that exists already is no error, so this can be called for each file.
fs::path scratch() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") /
                 ("suggestions-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

fs::path write_file(const std::string& name, const std::string& bytes) {
  auto path = scratch() / name;
  // The temporary stream is flushed and closed at the end of this statement, so the bytes are on
  // disk before the path is returned.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

TEST(OpenGameWindows, OneEntryPerExecutableNameInNameOrderWithoutTheClientOrNonPrograms) {
  Desktop desktop;
  desktop.open(7, "/games/b/Zeta.EXE");
  desktop.open(8, "/games/a/alpha.exe");
  desktop.open(9, "/games/c/alpha.exe");       // a second program of the same name
  desktop.open(10, "/games/d/launcher.sh");    // not a program file
  // The name ends in .exe like a game's, so it is the process id, equal to own_process_id, that
  // keeps this one out.
  desktop.open(kOwnPid, "/opt/quorvan/QuorvanClient.exe");
  desktop.open(0, "/nowhere/ghost.exe");
  desktop.windows.push_back({"unreadable", 11, "key-11"});  // its image cannot be read
  desktop.open(7, "/games/b/Zeta.EXE");        // the same program's second window
  auto list = list_open_game_windows(desktop.source());
  ASSERT_EQ(list.size(), 2u);
  // Zeta.EXE comes first because the order compares bytes: 'Z' is below 'a'. The name keeps the
  // case it has on disk, unlike the lower-cased name of an inspection.
  EXPECT_EQ(list[0], (OpenGameWindow{"Zeta.EXE", "/games/b/Zeta.EXE", 7}));
  EXPECT_EQ(list[1], (OpenGameWindow{"alpha.exe", "/games/a/alpha.exe", 8}));
}

TEST(InspectSelectedGame, GivesTheLowerCasedNameSizeDigestAndSigner) {
  const std::string bytes = "MZ the game's program";
  auto path = write_file("Game.exe", bytes);
  Desktop desktop;
  desktop.open(42, path.string());
  desktop.signer = "Example Games Ltd";
  const OpenGameWindow chosen{"Game.exe", path, 42};
  auto inspected = inspect_selected_game(chosen, desktop.source());
  ASSERT_TRUE(inspected) << inspected.error().message;
  EXPECT_EQ(inspected->executable, "game.exe");
  EXPECT_EQ(inspected->image_bytes, bytes.size());
  EXPECT_EQ(inspected->sha256, base::hex_encode(platform::sha256(bytes)));
  EXPECT_EQ(inspected->publisher, "Example Games Ltd");
  EXPECT_EQ(desktop.looks, 2) << "the program is looked for before and after the file is read";
  // An unsigned file is no failure: the inspection succeeds and its publisher stays empty.
  desktop.signer.reset();
  desktop.looks = 0;
  inspected = inspect_selected_game(chosen, desktop.source());
  ASSERT_TRUE(inspected) << inspected.error().message;
  EXPECT_EQ(inspected->publisher, std::nullopt);
}

TEST(InspectSelectedGame, RefusesWithTheSentenceForEachWayItCannotInspect) {
  auto program = write_file("game.exe", "program bytes");
  auto empty = write_file("empty.exe", "");
  auto huge = scratch() / "huge.exe";
  write_file("huge.exe", "");
  // One byte above the limit, the smallest size that must be refused.
  fs::resize_file(huge, kMostSuggestedImageBytes + 1);  // sparse: nothing is read before the refusal
  struct Case {
    const char* what;
    fs::path file;
    // Runs after the choice was made, so the choice goes on naming process 42 whatever this does.
    std::function<void(Desktop&)> before;  // changes the desktop after the choice
    std::map<int, std::function<void(Desktop&)>> at_look;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"closed before the inspection", program, [](Desktop& d) { d.windows.clear(); }, {},
       kSuggestionGameClosed},
      {"restarted under another process id", program,
       [&](Desktop& d) {
         // The same file is open again, but as process 43. Matching by path alone would accept it;
         // the choice of 42 has to count as closed.
         d.windows.clear();
         d.images.clear();
         d.open(43, program.string());
       },
       {}, kSuggestionGameClosed},
      {"closed while its file was read", program, {},
       {{1, [](Desktop& d) { d.windows.clear(); }}}, kSuggestionGameClosed},
      {"file gone", scratch() / "missing.exe", {}, {}, kSuggestionUnreadable},
      {"empty file", empty, {}, {}, kSuggestionBadSize},
      {"larger than 4 GiB", huge, {}, {}, kSuggestionBadSize},
  };
  // A new Desktop for each case starts the look counter at 0, so at_look entry 1 falls on the look
  // after the file was read.
  for (const auto& c : cases) {
    Desktop desktop;
    desktop.open(42, c.file.string());
    const OpenGameWindow chosen{c.file.filename().string(), c.file, 42};
    if (c.before) c.before(desktop);
    desktop.at_look = c.at_look;
    auto inspected = inspect_selected_game(chosen, desktop.source());
    ASSERT_FALSE(inspected) << c.what;
    EXPECT_EQ(inspected.error().message, c.expected) << c.what;
  }
  fs::remove(huge);
}

// The suggestion task against a backend on loopback that answers "v1/game-suggestions".
class SendGameSuggestion : public ::testing::Test {
 protected:
  // The client's endpoint is read from backend in the initialiser, which works because backend is
  // declared, and so constructed, before client.
  SendGameSuggestion()
      : client(std::make_shared<backend_client::Client>(
            backend_client::Endpoint{backend.host(), backend.port(), backend.ca_pem()})) {
    backend.route("POST", "/api/v1/game-suggestions", [this](const FixtureRequest& request) {
      // The handler fills received under the mutex, while the tests read it after send() has
      // returned.
      std::lock_guard lock(mutex);
      received.push_back(request);
      FixtureResponse response;
      response.status = status;
      if (status != 204) response.body = "{\"ignored\":true}";  // a 204 has none
      return response;
    });
    program = write_file("Suggested.exe", "suggested program");
    desktop.open(42, program.string());
  }
  // The handler uses mutex, received and status, which are declared after backend and therefore
  // destroyed before it. Stopping the backend here ends its work while they still exist.
  ~SendGameSuggestion() override { backend.stop(); }

  // Without a sign-in the target stays empty, which is how the task learns that nobody is signed
  // in.
  std::optional<std::string> send(bool signed_in = true) {
    std::optional<SuggestionTarget> target;
    if (signed_in) {
      // The base ends in /api/, so the relative path v1/game-suggestions lands on the route
      // registered in the constructor.
      target = SuggestionTarget{route_rules::parse_api_url(
                                    "https://127.0.0.1:" + std::to_string(backend.port()) + "/api/")
                                    .value(),
                                "token-1", client};
    }
    // Runs the job on the spot and reports it as taken, so inspections counts exactly the
    // inspections that were started.
    base::BlockingSpawner inline_pool = [this](std::function<void()> job) {
      ++inspections;
      job();
      return true;
    };
    return quorvan::testing::run_coroutine(send_game_suggestion(
        std::move(target), {"Suggested.exe", program, 42}, inline_pool, desktop.source()));
  }

  FixtureBackend backend;
  std::shared_ptr<backend_client::Client> client;
  std::mutex mutex;
  std::vector<FixtureRequest> received;
  unsigned status = 201;
  fs::path program;
  Desktop desktop;
  std::atomic<int> inspections{0};
};

TEST_F(SendGameSuggestion, PostsTheInspectionWithTheBearerAndTakesAnyNonErrorStatusAsAccepted) {
  for (unsigned answer : {201u, 204u, 302u}) {
    status = answer;
    EXPECT_EQ(send(), std::nullopt) << answer;
  }
  // One request per answer: the 302 caused no second request to this route.
  ASSERT_EQ(received.size(), 3u);
  const auto& request = received.front();
  EXPECT_EQ(request.headers.at("authorization"), "Bearer token-1");
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  // The body is compared as text, so the order of the fields counts too. "suggested program" has
  // 17 bytes, and the publisher is null because the desktop has no signer set.
  EXPECT_EQ(request.body, "{\"executable\":\"suggested.exe\",\"sha256\":\"" +
                              base::hex_encode(platform::sha256(std::string("suggested program"))) +
                              "\",\"image_bytes\":17,\"publisher\":null}");
}

TEST_F(SendGameSuggestion, EachFailureAnswersItsSentenceAndOnlyAReadyInspectionIsSent) {
  EXPECT_EQ(send(false), std::string(kSuggestionSignIn));
  EXPECT_EQ(inspections, 0) << "nothing is inspected without a sign-in";
  for (unsigned answer : {400u, 429u, 503u}) {
    status = answer;
    EXPECT_EQ(send(), std::string(kSuggestionNotSent)) << answer;
  }
  EXPECT_EQ(received.size(), 3u);
  desktop.windows.clear();
  EXPECT_EQ(send(), std::string(kSuggestionGameClosed));
  EXPECT_EQ(received.size(), 3u) << "a program that closed is not suggested";
  // Nothing listens on the discard port: the connection fails.
  desktop.open(42, program.string());
  // send() reads the client member at each call, so the replacement takes effect at once. The
  // target still names the fixture's port; the count staying at 3 shows that the client's endpoint
  // decides where the request goes.
  client = std::make_shared<backend_client::Client>(
      backend_client::Endpoint{"127.0.0.1", 9, backend.ca_pem()});
  EXPECT_EQ(send(), std::string(kSuggestionNotSent)) << "a backend that cannot be reached";
  EXPECT_EQ(received.size(), 3u);
}

TEST_F(SendGameSuggestion, AnInspectionThePoolDropsAnswersThatTheGameCouldNotBeInspected) {
  // Returning false without running the job is how a pool says that it dropped the work. The task
  // must then answer by itself, since no inspection will ever finish.
  base::BlockingSpawner refusing = [](std::function<void()>) { return false; };
  auto target = SuggestionTarget{
      route_rules::parse_api_url("https://127.0.0.1:" + std::to_string(backend.port()) + "/")
          .value(),
      "t", client};
  auto answer = quorvan::testing::run_coroutine(
      send_game_suggestion(target, {"Suggested.exe", program, 42}, refusing, desktop.source()));
  EXPECT_EQ(answer, std::string(kSuggestionNotInspected));
  EXPECT_TRUE(received.empty());
}

TEST(SuggestionPickup, TheWindowTakesTheAnswerWithoutWaitingAndKnowsAnInterruptedTask) {
  std::string message = "earlier";
  std::unique_ptr<SuggestionAnswer::Receiver> pending;
  // With no receiver there is nothing to pick up, and the message on show is left alone.
  EXPECT_EQ(take_suggestion_answer(pending, message), SuggestionPickup::idle);
  auto [sender, receiver] = SuggestionAnswer::make();
  pending = std::make_unique<SuggestionAnswer::Receiver>(std::move(receiver));
  EXPECT_EQ(take_suggestion_answer(pending, message), SuggestionPickup::waiting);
  EXPECT_EQ(message, "earlier");
  ASSERT_NE(pending, nullptr);
  // An empty answer means success, which the pickup turns into the received sentence; a string is
  // shown as it is.
  sender.send(std::nullopt);
  EXPECT_EQ(take_suggestion_answer(pending, message), SuggestionPickup::answered);
  EXPECT_EQ(message, kSuggestionReceived);
  EXPECT_EQ(pending, nullptr);

  auto [refusing, refused] = SuggestionAnswer::make();
  pending = std::make_unique<SuggestionAnswer::Receiver>(std::move(refused));
  refusing.send(std::string(kSuggestionNotSent));
  EXPECT_EQ(take_suggestion_answer(pending, message), SuggestionPickup::answered);
  EXPECT_EQ(message, kSuggestionNotSent);

  // The optional lets the test destroy the sender at a chosen moment. The binding lost lives on to
  // the end of the test, but it has been moved from and no longer keeps the channel open.
  std::optional<SuggestionAnswer::Sender> gone;
  auto [lost, waiting] = SuggestionAnswer::make();
  gone.emplace(std::move(lost));
  pending = std::make_unique<SuggestionAnswer::Receiver>(std::move(waiting));
  gone.reset();  // the task ended without answering
  EXPECT_EQ(take_suggestion_answer(pending, message), SuggestionPickup::interrupted);
  EXPECT_EQ(message, kSuggestionInterrupted);
  EXPECT_EQ(pending, nullptr);
}

}  // namespace
}  // namespace quorvan::client_core
