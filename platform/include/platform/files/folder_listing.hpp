#pragma once

// The entries of an open folder, read through its handle (so what is listed is the folder that
// was opened and checked, whatever its path names by now), each with what it is, seen without
// following a link: a plain folder, a plain file, a link (a reparse point) or another object. A
// file's signature, which this system keeps beside it as "<name>.p7s" where Windows embeds it in
// the file, is not listed as an entry of its own.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/files/file_handle.hpp"

namespace quorvan::platform {

enum class ListedKind : std::uint8_t { file, folder, link, other };

struct ListedEntry {
  std::string name;
  ListedKind kind = ListedKind::other;
};

// Every entry but "." and "..", in the order the file system gives them; a Win32 error when the
// handle is not an open folder or the listing fails.
base::Result<std::vector<ListedEntry>, std::uint32_t> list_open_folder(const FileHandle& folder);

}  // namespace quorvan::platform
