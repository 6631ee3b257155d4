#pragma once

// Duplicate handles of a socket the runtime owns, so that another task can end the connection
// (shut it down both ways, or make its close a reset) without touching the runtime's object. A
// duplicate is closed when its last holder lets go, or at once by `release`.

#include <memory>
#include <mutex>

#include "base/result.hpp"
#include "platform/network/socket_options.hpp"

namespace quorvan::platform {

class SocketDuplicate {
 public:
  ~SocketDuplicate();
  SocketDuplicate(const SocketDuplicate&) = delete;
  SocketDuplicate& operator=(const SocketDuplicate&) = delete;

  // Both directions; a failure is ignored (the socket may already be gone). A connection set to
  // close abortively (by any of its handles) is reset at once instead, never sent an end of
  // stream, though other handles of it are still open.
  void shutdown_both() const;
  // The connection's close sends a reset instead of an end of stream.
  void abort_on_close() const;
  // Closes this handle now, whoever still holds the duplicate: a connection whose users have
  // all ended is not kept open by a holder that stays. Later calls through it do nothing, so a
  // late shutdown can never reach another socket that took the handle's number.
  void release();

 private:
  friend base::Result<std::shared_ptr<SocketDuplicate>> duplicate_socket(SocketHandle socket);
  explicit SocketDuplicate(int native) : native_(native) {}
  mutable std::mutex mutex_;  // orders `release` against the calls that use the handle
  int native_ = -1;
};

base::Result<std::shared_ptr<SocketDuplicate>> duplicate_socket(SocketHandle socket);

}  // namespace quorvan::platform
