#pragma once

// What a process serving a name under the machine root (a pipe, a device, a door, the service
// manager) relies on: the lock that makes it the name's only server.

#include <string>

#include "base/result.hpp"
#include "platform/files/file_handle.hpp"
#include "platform/files/machine_root.hpp"

namespace quorvan::platform {

// Takes the lock at `path`, made when missing, that makes this process the only server of a
// name. Only the account that may serve the name can take it: the file is that account's and
// open to nobody else (0600). A file others could open (an earlier lock of 0644, or one another
// account left) proves nothing when locked, as a lock needs no write access: it is replaced by a
// private one first. The errno on failure: EWOULDBLOCK while another server holds the lock,
// EACCES when it is another account's and cannot be replaced (a folder this one may not change).
base::Result<FileHandle, int> take_server_lock(const std::string& path);

}  // namespace quorvan::platform
