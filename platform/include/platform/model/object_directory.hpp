#pragma once

// The object manager's directories, read for query only, as the model knows them: "\Device"
// holds one device object for each device the machine serves (a local socket under the machine
// root, see device_channel.hpp) and "\GLOBAL??" a symbolic link of the same name for each. A
// query hands over one entry at a time in the system's layout: a 32-byte header of two counted
// UTF-16 strings (the name at 0, the type name at 16, each a 16-bit length, a 16-bit maximum
// length, four bytes of padding and the 64-bit address of its characters), then the characters,
// each followed by a zero unit. The calls fail through the machine root's fault points
// "NtOpenDirectoryObject", "NtQueryDirectoryObject" and "CloseHandle.directory".

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::platform::object_directory {

inline constexpr std::uint32_t kDirectoryQuery = 0x1;
inline constexpr std::uint32_t kStatusNoMoreEntries = 0x8000001A;
inline constexpr std::uint32_t kStatusObjectNameNotFound = 0xC0000034;
inline constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
inline constexpr std::uint32_t kStatusBufferTooSmall = 0xC0000023;
inline constexpr std::size_t kEntryHeaderBytes = 32;

class DirectoryHandle {
 public:
  struct State;
  explicit DirectoryHandle(std::unique_ptr<State> state);
  DirectoryHandle(DirectoryHandle&&) noexcept;
  DirectoryHandle& operator=(DirectoryHandle&&) noexcept;
  ~DirectoryHandle();
  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// NtOpenDirectoryObject with `access` (only query access is granted) for "\Device" or
// "\GLOBAL??", compared without regard to case; another name is STATUS_OBJECT_NAME_NOT_FOUND.
base::Result<DirectoryHandle, std::uint32_t> open_directory(std::u16string_view name,
                                                            std::uint32_t access);

// NtQueryDirectoryObject returning a single entry: the entry after `context` (from the first
// with `restart`) written at the start of `buffer`, `returned` its length and `context` moved on;
// STATUS_NO_MORE_ENTRIES with nothing written past the last one.
std::uint32_t query_directory(const DirectoryHandle& directory, std::span<std::uint8_t> buffer,
                              bool restart, std::uint32_t& context, std::uint32_t& returned);

// CloseHandle: 0, or the last error when it fails.
std::uint32_t close_directory(DirectoryHandle directory);

}  // namespace quorvan::platform::object_directory
