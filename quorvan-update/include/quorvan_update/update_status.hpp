#pragma once

// "status.json" of the Updates folder: what the updater service is doing, written whole by the
// service alone and read by the update window, the launcher and the client with this one reader.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "quorvan_update/release_manifest.hpp"

namespace quorvan::quorvan_update {

inline constexpr std::size_t kMostStatusBytes = 16'384;

enum class UpdatePhase : std::uint8_t {
  idle = 0,
  checking = 1,
  downloading = 2,
  ready = 3,
  waiting_for_idle = 4,
  installing = 5,
  failed = 6,
};
std::string_view phase_word(UpdatePhase phase);

struct Status {
  UpdatePhase phase = UpdatePhase::idle;
  Channel channel = Channel::stable;  // the channel the service follows
  std::string installed;
  std::optional<std::string> available;  // meaningful from downloading to installing
  std::optional<std::string> notes_url;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> checked_at;
  std::optional<std::string> message;  // a whole sentence for the player
  bool apply_requested = false;
  friend bool operator==(const Status&, const Status&) = default;
};

// The record's text: one field a line in declared order, absent ones as null.
std::string format_status(const Status& status);
// The record of a text: unknown fields skipped, repeated ones refused, the first three required.
base::Result<Status> parse_status(std::string_view text);

// Replaces "status.json" through a fresh "status-XXXXXX" beside it, flushed and given the file's
// descriptor first; "updater status too large" over 16,384 bytes. On failure the previous file
// stays and the temporary one is gone.
base::Result<void> write_status(const std::filesystem::path& updates, const Status& status);
// At most 16,384 bytes of "status.json" ("updater status too large"), read as one record.
base::Result<Status> read_status(const std::filesystem::path& updates);

}  // namespace quorvan::quorvan_update
