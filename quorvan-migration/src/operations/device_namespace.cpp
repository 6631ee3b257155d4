#include "quorvan_migration/operations/device_namespace.hpp"

#include <cwctype>
#include <set>
#include <string_view>
#include <vector>

#include "base/little_endian.hpp"
#include "platform/model/object_directory.hpp"
#include "platform/utf16.hpp"

namespace quorvan::migration {
namespace {

namespace od = platform::object_directory;
using base::fail;

constexpr std::size_t kBufferBytes = 131'072;
constexpr std::uint32_t kEntryLimit = 131'072;
constexpr std::u16string_view kDeviceName = u"QuorvanWfpV1Gen2";

NativeNamespaceError refused(const char* operation) {
  return NativeNamespaceError{operation, {}, {}, {}};
}

// The object manager's case-insensitive comparison: each unit upper-cased.
std::u16string upcased(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = static_cast<char16_t>(std::towupper(static_cast<std::wint_t>(c)));
  return out;
}

bool exact_name(std::u16string_view name) {
  return upcased(name) == upcased(kDeviceName);
}

// A counted string of the entry header at `at`, its characters within the returned bytes.
base::Result<std::u16string, NativeNamespaceError> string_at(std::span<const std::uint8_t> buffer,
                                                             std::size_t returned, std::size_t at) {
  const std::uint16_t length = base::load_le<std::uint16_t>(&buffer[at]);
  const std::uint16_t maximum = base::load_le<std::uint16_t>(&buffer[at + 2]);
  const std::uint64_t address = base::load_le<std::uint64_t>(&buffer[at + 8]);
  const auto start = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buffer.data()));
  if (address < start) return fail(refused("directory_string_pointer"));
  const std::uint64_t offset = address - start;
  if (length == 0 || length % 2 != 0 || maximum < length || address % 2 != 0 ||
      offset < od::kEntryHeaderBytes || offset > returned || returned - offset < length) {
    return fail(refused("directory_string_bounds"));
  }
  std::u16string text(length / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(base::load_le<std::uint16_t>(&buffer[offset + 2 * i]));
  }
  if (!platform::utf8_from_utf16(text)) return fail(refused("directory_string_utf16"));
  if (text.find(u'\0') != std::u16string::npos) return fail(refused("directory_embedded_nul"));
  return text;
}

void close_into(od::DirectoryHandle handle, base::Result<void, NativeNamespaceError>& outcome) {
  const std::uint32_t closed = od::close_directory(std::move(handle));
  if (closed == 0) return;
  if (outcome.ok()) {
    outcome = fail(NativeNamespaceError{"CloseHandle(passive_directory)", {}, closed, closed});
  } else {
    NativeNamespaceError error = outcome.error();
    error.directory_close_windows_error = closed;
    outcome = fail(std::move(error));
  }
}

void scan(DeviceDirectoryObservation& record) {
  const auto name = platform::utf16_from_utf8(record.directory).value_or(u"");
  auto opened = od::open_directory(name, od::kDirectoryQuery);
  if (!opened.ok()) {
    record.error =
        NativeNamespaceError{"NtOpenDirectoryObject(query_only)", opened.error(), {}, {}};
    return;
  }
  od::DirectoryHandle handle = std::move(opened).value();
  std::uint32_t context = 0;
  base::Result<void, NativeNamespaceError> outcome = collect_directory_entries(
      record, [&](std::span<std::uint8_t> buffer, bool first, std::uint32_t& returned) {
        return od::query_directory(handle, buffer, first, context, returned);
      });
  close_into(std::move(handle), outcome);
  if (!outcome.ok()) {
    record.error = outcome.error();
    record.enumeration_complete = false;
  }
}

}  // namespace

base::Result<void, NativeNamespaceError> collect_directory_entries(
    DeviceDirectoryObservation& record, const DirectoryQuery& query) {
  // 8-byte aligned, as the counted strings' addresses are.
  std::vector<std::uint64_t> storage(kBufferBytes / 8);
  const std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(storage.data()),
                                       kBufferBytes);
  std::set<std::u16string> seen;
  for (bool first = true;; first = false) {
    std::fill(storage.begin(), storage.end(), 0);
    std::uint32_t returned = 0;
    const std::uint32_t status = query(buffer, first, returned);
    if (returned > kBufferBytes) return fail(refused("directory_return_length"));
    if (status == od::kStatusNoMoreEntries) {
      const bool empty =
          returned == 0 || (returned == od::kEntryHeaderBytes &&
                            std::all_of(buffer.begin(), buffer.begin() + od::kEntryHeaderBytes,
                                        [](std::uint8_t b) { return b == 0; }));
      if (!empty) return fail(refused("directory_contradictory_terminal_output"));
      record.enumeration_complete = true;
      return {};
    }
    if (status != 0) {
      return fail(NativeNamespaceError{"NtQueryDirectoryObject(single_entry)", status, {}, {}});
    }
    if (record.entries_observed == kEntryLimit) return fail(refused("directory_enumeration_limit"));
    if (returned < od::kEntryHeaderBytes) return fail(refused("directory_entry_header"));
    auto name = string_at(buffer, returned, 0);
    if (!name.ok()) return fail(name.error());
    auto type = string_at(buffer, returned, 16);
    if (!type.ok()) return fail(type.error());
    if (!seen.insert(upcased(name.value())).second)
      return fail(refused("duplicate_directory_entry"));
    ++record.entries_observed;
    if (exact_name(name.value())) {
      record.exact_matches.push_back({platform::utf8_from_utf16_lossy(type.value())});
    }
  }
}

DeviceNamespaceObservation list_passive_device_namespace() {
  DeviceNamespaceObservation observation;
  observation.directories[0].directory = "\\Device";
  observation.directories[1].directory = "\\GLOBAL??";
  for (auto& record : observation.directories) scan(record);
  return observation;
}

}  // namespace quorvan::migration
