#pragma once

// The passive look for the driver's named kernel objects: the object manager directories
// "\Device" and "\GLOBAL??" listed for query only, one entry at a time, every returned byte
// checked before use, and each entry named "QuorvanWfpV1Gen2" (letter case aside) recorded with
// its object type. Nothing opens the device or follows a name; a malformed answer is an error
// of its directory, never an absence.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"

namespace quorvan::migration {

struct NativeNamespaceError {
  std::string operation;
  std::optional<std::uint32_t> ntstatus;
  std::optional<std::uint32_t> windows_error;
  std::optional<std::uint32_t> directory_close_windows_error;
  friend bool operator==(const NativeNamespaceError&, const NativeNamespaceError&) = default;
};

struct DeviceNameMatch {
  std::string object_type;
  friend bool operator==(const DeviceNameMatch&, const DeviceNameMatch&) = default;
};

struct DeviceDirectoryObservation {
  std::string directory;
  bool enumeration_complete = false;
  std::uint32_t entries_observed = 0;
  std::vector<DeviceNameMatch> exact_matches;
  std::optional<NativeNamespaceError> error;
  friend bool operator==(const DeviceDirectoryObservation&,
                         const DeviceDirectoryObservation&) = default;
};

// "\Device" first, then "\GLOBAL??".
struct DeviceNamespaceObservation {
  std::array<DeviceDirectoryObservation, 2> directories;
  friend bool operator==(const DeviceNamespaceObservation&,
                         const DeviceNamespaceObservation&) = default;
};

// Never fails as a whole: each directory records how far its listing got and why it stopped.
DeviceNamespaceObservation list_passive_device_namespace();

// One query for the next entry into `buffer` (the first call restarts the listing): its
// NTSTATUS, with the length it reports returned.
using DirectoryQuery = std::function<std::uint32_t(std::span<std::uint8_t> buffer, bool first,
                                                   std::uint32_t& returned)>;

// Reads a directory's entries through `query` into `record` until the directory's end
// (enumeration_complete) or the first malformed or failed answer, which is returned; the entries
// accepted before it stay counted and matched.
base::Result<void, NativeNamespaceError> collect_directory_entries(
    DeviceDirectoryObservation& record, const DirectoryQuery& query);

}  // namespace quorvan::migration
