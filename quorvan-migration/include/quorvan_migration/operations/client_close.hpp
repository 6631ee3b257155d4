#pragma once

// The product's user-facing programs must not run from the install folder while the removal
// takes the installation away: the launcher "Quorvan.exe" and the desktop client
// "QuorvanClient.exe" are found by their full image path, asked to close, and waited for a
// bounded time. A process is never terminated.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvan::migration {

enum class ClientCloseResult : std::uint8_t { NoneRunning, Closed, StillRunning, Unknown };

inline constexpr std::chrono::seconds kClientCloseLimit{20};

// The processes of ids 5 and above whose image is the install folder's launcher or client, the
// path compared with ASCII letters folded; none when the folder cannot be resolved or the
// processes cannot be listed.
std::optional<std::vector<std::uint32_t>> find_client_processes();

// Asks the running clients to close, by WM_CLOSE to their top-level windows titled exactly
// "Quorvan" (again once a second), and waits on the ends of their processes until they have all
// ended or 20 s have passed since `start`.
ClientCloseResult close_client_windows(std::chrono::steady_clock::time_point start);

// What the driver unload gate makes of the clients: closed or none running passes.
enum class ClientCloseVerdict : std::uint8_t { Pass, StillRunning, Unknown };
// `close_client_windows` from now, as a verdict.
ClientCloseVerdict classify_client_close();

}  // namespace quorvan::migration
