/*
 * Converts the updater's status to and from JSON and publishes it as a file that other processes
 * can poll. Writing fills a new randomly named file in the same folder, flushes and secures it,
 * and then renames it over the status file, so a reader meets the old text or the new one but no
 * half-written mixture. Reading and writing share one size limit, and a failed write removes its
 * temporary file where it can.
 */
#include "quorvan_update/update_status.hpp"

#include <array>
#include <tuple>

#include "base/json/indent.hpp"
#include "base/json/record.hpp"
#include "manifest_json.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/file_security.hpp"
#include "platform/security/system_random.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_migration/store/updates_files.hpp"

namespace quorvan::base::json {

template <>
struct StringEnumTraits<quorvan_update::UpdatePhase> {
  static constexpr std::string_view name = "UpdatePhase";
  // The order must follow the enumerators of UpdatePhase, because phase_word uses the enum value
  // as an index here. A phase added in one place alone would shift the words or read past the end.
  static constexpr std::array<std::string_view, 7> names = {
      "idle", "checking", "downloading", "ready", "waiting_for_idle", "installing", "failed"};
};

template <>
struct RecordTraits<quorvan_update::Status> {
  using T = quorvan_update::Status;
  static constexpr std::string_view name = "Status";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("phase", &T::phase),
      required("channel", &T::channel),
      required("installed", &T::installed),
      defaulted("available", &T::available),
      defaulted("notes_url", &T::notes_url),
      defaulted("received", &T::received),
      defaulted("total", &T::total),
      defaulted("checked_at", &T::checked_at),
      defaulted("message", &T::message),
      defaulted("apply_requested", &T::apply_requested),
  };
};

}  // namespace quorvan::base::json

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;

// Full access for the system, the administrators and the file's owner (S-1-3-4, the owner-rights
// principal), reading for users; nothing inherited from the folder.
constexpr std::string_view kStatusFileDescriptor =
    "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;S-1-3-4)(A;;FR;;;BU)";
// Bounds the retries when a random name is already taken, so a full run of clashes ends in an
// error and not in an endless loop.
constexpr int kTemporaryNameAttempts = 16;

base::Result<std::string> random_suffix() {
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<std::uint8_t, 6> bytes{};
  if (auto filled = platform::fill_system_random(bytes); !filled) {
    return base::fail("no random name for the status file: " + filled.error().message);
  }
  std::string suffix;
  // The remainder maps a byte to one of the 62 letters and digits: 255 leaves 7, which is "h". Six
  // bytes thus give six characters that are valid in a file name.
  for (const auto b : bytes) suffix += kAlphabet[b % kAlphabet.size()];
  return suffix;
}

// Writes, flushes and secures the new file; the caller removes it on failure.
base::Result<void> fill_temporary(const platform::FileHandle& file, std::string_view text) {
  if (auto written = platform::write_file_at(file, text, 0); !written) {
    return base::fail("writing the updater status: " + written.error().display());
  }
  // The flush comes before the caller's rename, so the final name is not given to contents that
  // are still waiting to be written.
  if (auto flushed = platform::flush_file(file); !flushed) {
    return base::fail("flushing the updater status: " + flushed.error().display());
  }
  auto security = platform::object_security_from_sddl(kStatusFileDescriptor, 1);
  if (!security) {
    return base::fail("securing the updater status: " +
                      platform::IoError::windows(security.error()).display());
  }
  // The descriptor is set while the file still has its temporary name, so the published file has
  // its access rules from the start.
  if (const auto code = platform::set_file_security(file, security.value()); code != 0) {
    return base::fail("securing the updater status: " + platform::IoError::windows(code).display());
  }
  return {};
}

}  // namespace

std::string_view phase_word(UpdatePhase phase) {
  return base::json::StringEnumTraits<UpdatePhase>::names[static_cast<std::size_t>(phase)];
}

std::string format_status(const Status& status) {
  return base::json::indent_compact_json(base::json::write_json(status));
}

base::Result<Status> parse_status(std::string_view text) {
  auto read = base::json::read_json<Status>(text);
  if (!read) return base::fail(read.error().text());
  return std::move(read).value();
}

// The size is checked before a file is created, which keeps this side from publishing a status
// that read_status would refuse. The updates folder must already exist.
base::Result<void> write_status(const fs::path& updates, const Status& status) {
  const std::string text = format_status(status);
  if (text.size() > kMostStatusBytes) return base::fail("updater status too large");
  fs::path temporary;
  platform::FileHandle file;
  for (int attempt = 0;; ++attempt) {
    auto suffix = random_suffix();
    if (!suffix.ok()) return base::fail(suffix.error());
    temporary = updates / ("status-" + suffix.value());
    auto created = platform::create_new_file(temporary, 0644);
    if (created) {
      file = std::move(created).value();
      break;
    }
    // Just a name clash is worth another try with a new suffix; other errors would repeat. With 16
    // attempts, the clash at attempt 15 is the one that gives up.
    if (created.error().windows_error != platform::win32::kAlreadyExists ||
        attempt + 1 == kTemporaryNameAttempts) {
      return base::fail("creating the updater status: " + created.error().display());
    }
  }
  auto filled = fill_temporary(file, text);
  // Closes the handle before the rename or removal, which Windows may refuse while the file is
  // open.
  file = platform::FileHandle();
  if (filled.ok()) {
    auto renamed = platform::rename_file(temporary, updates / migration::kUpdateStatusFile);
    if (renamed) return {};
    filled = base::fail("replacing the updater status: " + renamed.error().display());
  }
  std::error_code ignored;
  // A failed removal is ignored so that the caller gets the error that caused it.
  fs::remove(temporary, ignored);
  return filled;
}

base::Result<Status> read_status(const fs::path& updates) {
  // A plain read shares everything, so a reader never holds up the writer's rename.
  auto text =
      platform::read_file_prefix(updates / migration::kUpdateStatusFile, kMostStatusBytes + 1);
  if (!text) return base::fail("reading the updater status: " + text.error().display());
  if (text.value().size() > kMostStatusBytes) return base::fail("updater status too large");
  return parse_status(text.value());
}

}  // namespace quorvan::quorvan_update
