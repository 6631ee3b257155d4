#include "platform/model/object_directory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/little_endian.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/utf16.hpp"

namespace quorvan::platform::object_directory {

namespace fs = std::filesystem;

struct DirectoryHandle::State {
  bool links = false;  // "\GLOBAL??": the devices' symbolic links
};

// Defined after State, because unique_ptr needs the complete type to destroy it.
DirectoryHandle::DirectoryHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryHandle::DirectoryHandle(DirectoryHandle&&) noexcept = default;
DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&&) noexcept = default;
DirectoryHandle::~DirectoryHandle() = default;

namespace {

// Folds a to z alone, so "\device" equals "\Device" while letters outside ASCII must match
// exactly.
bool same_folded(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           auto fold = [](char16_t c) {
             return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
           };
           return fold(x) == fold(y);
         });
}

// The devices served now, in name order: the sockets of the machine root's device folder.
std::vector<std::u16string> served_devices() {
  std::vector<std::u16string> out;
  auto root = machine_root();
  if (!root) return out;
  std::error_code ec;
  // With an error code, a missing folder gives an empty walk instead of an exception, so no
  // devices are served.
  for (const auto& entry : fs::directory_iterator(*root / "device", ec)) {
    if (!entry.is_socket(ec)) continue;
    if (auto name = utf16_from_utf8(entry.path().filename().string())) out.push_back(*name);
  }
  // Folder order is unspecified; without the sort, the index kept in a query's context could name
  // another device on the next call.
  std::sort(out.begin(), out.end());
  return out;
}

// One counted string's header at `at` and its characters at `offset` of the buffer.
void put_string(std::span<std::uint8_t> buffer, std::size_t at, std::size_t offset,
                std::u16string_view text) {
  // Lengths count bytes: "Device" gives 12, and 14 with its terminator in the next field.
  const auto bytes = static_cast<std::uint16_t>(text.size() * 2);
  base::store_le<std::uint16_t>(&buffer[at], bytes);
  base::store_le<std::uint16_t>(&buffer[at + 2], static_cast<std::uint16_t>(bytes + 2));
  // This is an absolute address inside the caller's buffer, so an entry copied elsewhere still
  // points at the old place.
  base::store_le<std::uint64_t>(
      &buffer[at + 8],
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buffer.data() + offset)));
  for (std::size_t i = 0; i < text.size(); ++i) {
    base::store_le<std::uint16_t>(&buffer[offset + 2 * i], static_cast<std::uint16_t>(text[i]));
  }
  base::store_le<std::uint16_t>(&buffer[offset + 2 * text.size()], 0);
}

}  // namespace

base::Result<DirectoryHandle, std::uint32_t> open_directory(std::u16string_view name,
                                                            std::uint32_t access) {
  if (auto code = injected_fault("NtOpenDirectoryObject")) return base::fail(*code);
  if ((access & ~kDirectoryQuery) != 0) return base::fail(kStatusAccessDenied);
  auto state = std::make_unique<DirectoryHandle::State>();
  if (same_folded(name, u"\\GLOBAL??")) {
    state->links = true;
  } else if (!same_folded(name, u"\\Device")) {
    return base::fail(kStatusObjectNameNotFound);
  }
  return DirectoryHandle(std::move(state));
}

std::uint32_t query_directory(const DirectoryHandle& directory, std::span<std::uint8_t> buffer,
                              bool restart, std::uint32_t& context, std::uint32_t& returned) {
  returned = 0;
  if (auto code = injected_fault("NtQueryDirectoryObject")) return *code;
  if (restart) context = 0;
  const auto devices = served_devices();
  if (context >= devices.size()) return kStatusNoMoreEntries;
  const std::u16string_view name = devices[context];
  const std::u16string_view type = directory.state().links ? u"SymbolicLink" : u"Device";
  const std::size_t name_at = kEntryHeaderBytes;
  // With header size H, a three-letter name takes 8 bytes with its terminator, so the type starts
  // at H + 8; "Device" adds 14, and the length is H + 22.
  const std::size_t type_at = name_at + 2 * name.size() + 2;
  const std::size_t length = type_at + 2 * type.size() + 2;
  // The context has not moved yet, so a retry with a larger buffer gets the same entry.
  if (length > buffer.size()) return kStatusBufferTooSmall;
  std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length), 0);
  put_string(buffer, 0, name_at, name);
  put_string(buffer, 16, type_at, type);
  returned = static_cast<std::uint32_t>(length);
  ++context;
  return 0;
}

std::uint32_t close_directory(DirectoryHandle directory) {
  // The handle's state is released on return even when a fault is injected.
  const DirectoryHandle closed = std::move(directory);
  return injected_fault("CloseHandle.directory").value_or(0);
}

}  // namespace quorvan::platform::object_directory
