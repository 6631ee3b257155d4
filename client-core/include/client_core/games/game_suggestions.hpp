#pragma once

// A game the catalogue lacks, suggested from the programs that show a window on the desktop: the
// list of those programs, the inspection of the chosen one's executable (name, size, SHA-256 and
// signer, with the program checked to still run before and after the file is read), and the
// task that inspects it on the blocking pool and posts it to "v1/game-suggestions".

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backend/measurement_reports.hpp"
#include "backend_client/backend_client.hpp"
#include "base/blocking_spawner.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "platform/processes/window_list.hpp"
#include "route_rules/api_url.hpp"

namespace quorvan::client_core {

inline constexpr std::string_view kSuggestionGameClosed =
    "The game closed. Open it again and refresh the list.";
inline constexpr std::string_view kSuggestionUnreadable =
    "Windows could not read the selected executable.";
inline constexpr std::string_view kSuggestionNoDetails = "File details unavailable.";
inline constexpr std::string_view kSuggestionBadSize = "Unsupported executable size.";
inline constexpr std::string_view kSuggestionReadFailed = "Could not read the executable.";
inline constexpr std::string_view kSuggestionSignIn = "Sign in and try again.";
inline constexpr std::string_view kSuggestionNotInspected = "Could not inspect the game.";
inline constexpr std::string_view kSuggestionNotSent =
    "Suggestion could not be sent. Try again later.";
inline constexpr std::string_view kSuggestionReceived = "Suggestion received.";
inline constexpr std::string_view kSuggestionInterrupted = "Submission interrupted. Try again.";
inline constexpr std::uint64_t kMostSuggestedImageBytes = 4'294'967'296;

// One program of the list: the file name of its image as found, the image's full path, and the
// process that owns the window.
struct OpenGameWindow {
  std::string executable;
  std::filesystem::path path;
  std::uint32_t process_id = 0;
  friend bool operator==(const OpenGameWindow&, const OpenGameWindow&) = default;
};

// Where the list comes from: the desktop's windows, the image each process runs, this process.
struct OpenProgramSource {
  std::function<std::vector<platform::ListedWindow>()> windows;
  std::function<std::optional<std::string>(std::uint32_t pid)> image_path;
  std::uint32_t own_process_id = 0;
  // The signer's name of the file, or none.
  std::function<std::optional<std::string>(const std::filesystem::path&)> publisher;
};
OpenProgramSource system_open_program_source();

// Adds the window's program unless it is this process's, has no readable image, or its image's
// name does not end in ".exe" (any case); the first window of a name wins. Always true: the
// enumeration never stops early.
bool collect_open_game_window(const platform::ListedWindow& window, const OpenProgramSource& source,
                              std::vector<OpenGameWindow>& list);
// One entry per executable name, in byte order of the name; empty when nothing qualifies.
std::vector<OpenGameWindow> list_open_game_windows(
    const OpenProgramSource& source = system_open_program_source());

// Blocking. The suggestion of the chosen program, or the sentence the player is shown. The
// executable is lower-cased (ASCII) as the request's record asks.
base::Result<api_types::GameSuggestionRequest> inspect_selected_game(
    const OpenGameWindow& selection,
    const OpenProgramSource& source = system_open_program_source());

// Where and as whom the suggestion is posted, taken from the signed-in context under its lock.
struct SuggestionTarget {
  route_rules::ApiUrl routing_base;
  std::string bearer;
  std::shared_ptr<const backend_client::Client> client;
};

// Inspects the chosen program on `pool` and posts the suggestion: none when it was accepted,
// else the sentence for the player. No target (not signed in) answers "Sign in and try again."
// before anything is inspected. The request takes no part in the routing service's busy wait.
boost::asio::awaitable<std::optional<std::string>> send_game_suggestion(
    std::optional<SuggestionTarget> target, OpenGameWindow chosen, base::BlockingSpawner pool,
    OpenProgramSource source = system_open_program_source());

// The one answer of a submission, from its task to the suggestion window.
using SuggestionAnswer = base::OneShot<std::optional<std::string>>;

enum class SuggestionPickup : std::uint8_t {
  idle,         // nothing is pending
  waiting,      // no answer yet: look again within 150 ms
  interrupted,  // the task ended without answering; the selection stays
  answered,     // "Suggestion received." or the task's sentence; the selection goes
};
inline constexpr std::chrono::milliseconds kSuggestionPickupEvery{150};
// Looks at the pending submission's answer without waiting, and sets the window's message from
// it. Once answered or interrupted, `pending` is dropped.
SuggestionPickup take_suggestion_answer(std::unique_ptr<SuggestionAnswer::Receiver>& pending,
                                        std::string& message);

}  // namespace quorvan::client_core
