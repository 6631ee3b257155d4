#pragma once

// The file layer: the system's stored files are written, flushed, renamed and their folders
// flushed only through these calls, so one fault point sees every step of a commit. Tests arm the
// point to fail a chosen step, or to end the process there as a crash would (a write stopped this
// way leaves the first bytes the fault keeps, by default the first half, as a torn write does).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/files/file_handle.hpp"
#include "platform/io_error.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

enum class FileStep : std::uint8_t { write, flush, rename, folder_flush };

enum class FileFaultEffect : std::uint8_t { fail, stop };

struct FileFault {
  std::uint64_t step = 0;  // the n-th step after arming, counted from 1
  FileFaultEffect effect = FileFaultEffect::fail;
  std::uint32_t code = win32::kWriteFault;  // what a failed step reports
  // How many bytes of a write stopped at the point reach the file first (all of them when the
  // write is shorter); unset, its first half does. A crash loop steps it up from 0 to try every
  // length a crash can leave.
  std::optional<std::uint64_t> kept = std::nullopt;
};

// The exit status of a process stopped at the fault point.
inline constexpr int kFileFaultStopStatus = 86;
// The exit status of a stop with `kept` set that left nothing longer to try at its step: a write
// whose length `kept` reached (written whole before the stop), or a step that writes no bytes (a
// flush, a cut, a rename), stopped before it.
inline constexpr int kFileFaultStopLastStatus = 87;

// A process started with this variable holding n stops at its n-th step, as if armed with
// {n, stop} before its first step; arming in the process replaces it.
inline constexpr const char* kFileFaultStopEnvironment = "QUORVAN_FILE_FAULT_STOP_STEP";

// Arms the point for this process and restarts its count; nullopt disarms it.
void arm_file_fault(std::optional<FileFault> fault);
// The steps taken since the point was last armed or disarmed.
std::uint64_t file_steps_taken();

// Writes all of `bytes` at `offset` (one write step).
base::Result<void, IoError> write_file_at(const FileHandle& file, std::string_view bytes,
                                          std::uint64_t offset);
// Appends all of `bytes` to a file opened for appending (one write step).
base::Result<void, IoError> append_to_file(const FileHandle& file, std::string_view bytes);
// Cuts or extends the file to `length` (a write step).
base::Result<void, IoError> set_file_length(const FileHandle& file, std::uint64_t length);
// Forces the file's data to disk (a flush step).
base::Result<void, IoError> flush_file(const FileHandle& file);
// Renames `from` over `to` (a rename step).
base::Result<void, IoError> rename_file(const std::filesystem::path& from,
                                        const std::filesystem::path& to);
// Makes the folder's entries durable, after a rename in it (a folder flush step).
base::Result<void, IoError> flush_folder(const std::filesystem::path& folder);

// Reads at most `limit` bytes from the start of a file (reads are no fault steps).
base::Result<std::string, IoError> read_file_prefix(const std::filesystem::path& path,
                                                    std::uint64_t limit);

// Creates `path` for writing only when nothing stands there yet, not even a link; the exists
// error otherwise.
base::Result<FileHandle, IoError> create_new_file(const std::filesystem::path& path,
                                                  unsigned mode = 0600);

// Opens `path` for reading and writing, creating it when missing and never cutting it; a link is
// not followed.
base::Result<FileHandle, IoError> open_or_create_file(const std::filesystem::path& path,
                                                      unsigned mode = 0600);
// The open file's length.
base::Result<std::uint64_t, IoError> file_length(const FileHandle& file);

// The temporary name a rewrite of `target` goes through: "<target>.tmp" beside it.
std::filesystem::path temporary_path_beside(const std::filesystem::path& target);

// Rewrites `target` whole: writes `bytes` to "<target>.tmp" (created with `mode`), flushes it,
// renames it over the target and flushes the folder. A failure leaves the target as it was (or,
// at the folder flush, already replaced) and the temporary file where it is.
base::Result<void, IoError> write_file_atomically(const std::filesystem::path& target,
                                                  std::string_view bytes, unsigned mode = 0600);
// The same through a temporary file the caller names (a format that fixes its name).
base::Result<void, IoError> write_file_through(const std::filesystem::path& target,
                                               const std::filesystem::path& temporary,
                                               std::string_view bytes, unsigned mode = 0600);

}  // namespace quorvan::platform
