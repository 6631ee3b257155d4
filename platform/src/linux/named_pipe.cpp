#include "platform/named_pipe.hpp"

#include "platform/frame.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/little_endian.hpp"
#include "impersonation.hpp"
#include "platform/machine_root.hpp"
#include "socket_io.hpp"

namespace quorvan::platform {
namespace {

using base::load_le;
using base::store_le;

// The client's open: a marker, then the access it asks for; the server answers with a u32 Win32
// error (0: opened).
constexpr std::uint32_t kOpenMarker = 0x314F5051;  // "QPO1"
constexpr std::int64_t kOpenExchangeMs = 2000;

std::int64_t to_ms(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  auto since = std::chrono::ceil<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::int64_t>(since);
}

base::Result<std::string, std::uint32_t> pipe_path(std::string_view name) {
  constexpr std::string_view prefix = "\\\\.\\pipe\\";
  if (name.substr(0, prefix.size()) != prefix) return base::fail(pipe_error::kInvalidName);
  std::string_view leaf = name.substr(prefix.size());
  if (leaf.empty() || leaf.find_first_of("\\/") != std::string_view::npos || leaf == "." ||
      leaf == "..") {
    return base::fail(pipe_error::kInvalidName);
  }
  return object_socket_path("pipe", leaf);
}

std::uint32_t io_error(int err, bool writing) {
  if (err == ETIMEDOUT) return pipe_error::kSemTimeout;
  if (writing) return pipe_error::kNoData;
  return pipe_error::kBrokenPipe;
}

// One served name in this process: the listening socket, the lock that makes this process its
// only server, and the instances made so far.
struct Listener {
  std::string path;
  int listen_fd = -1;
  int lock_fd = -1;
  std::uint32_t max_instances = 0;
  std::uint32_t instances = 0;
  SecurityDescriptor access;

  ~Listener() {
    if (listen_fd >= 0) {
      ::unlink(path.c_str());
      ::close(listen_fd);
    }
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

std::mutex g_registry_mutex;
std::map<std::string, std::weak_ptr<Listener>>& registry() {
  static std::map<std::string, std::weak_ptr<Listener>> served;
  return served;
}

base::Result<std::shared_ptr<Listener>, std::uint32_t> start_listener(
    const std::string& path, const PipeInstanceOptions& options) {
  auto listener = std::make_shared<Listener>();
  listener->path = path;
  listener->max_instances = options.max_instances;
  listener->access = options.access;
  std::string lock_path = path + ".lock";
  listener->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (listener->lock_fd < 0) return base::fail(pipe_error::kAccessDenied);
  // Another process serving the name holds this lock.
  if (::flock(listener->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    return base::fail(pipe_error::kAccessDenied);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(pipe_error::kAccessDenied);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A socket left by a server that died: holding the lock, we own the name.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return base::fail(pipe_error::kAccessDenied);
  }
  listener->listen_fd = fd;
  ::chmod(path.c_str(), 0666);
  if (::listen(fd, 64) != 0) return base::fail(pipe_error::kAccessDenied);
  return listener;
}

}  // namespace

struct NamedPipeServer::Impl {
  std::shared_ptr<Listener> listener;
  int client_fd = -1;
  PeerCredentials peer;
  TokenHandle token;
  bool any_read = false;

  ~Impl() {
    if (client_fd >= 0) ::close(client_fd);
    // The last instance closes the name while no other create can look at it.
    std::lock_guard lock(g_registry_mutex);
    --listener->instances;
    listener.reset();
  }
};

base::Result<NamedPipeServer, std::uint32_t> NamedPipeServer::create(
    std::string_view name, const PipeInstanceOptions& options) {
  auto path = pipe_path(name);
  if (!path) return base::fail(path.error());
  if (options.max_instances == 0 || options.max_instances > kPipeUnlimitedInstances) {
    return base::fail(identity_error::kInvalidParameter);
  }
  std::lock_guard lock(g_registry_mutex);
  auto& served = registry();
  std::shared_ptr<Listener> listener;
  if (auto found = served.find(*path); found != served.end()) listener = found->second.lock();
  if (listener) {
    if (options.first_instance) return base::fail(pipe_error::kAccessDenied);
    std::uint32_t limit = listener->max_instances;
    if (limit != kPipeUnlimitedInstances && listener->instances >= limit) {
      return base::fail(pipe_error::kPipeBusy);
    }
  } else {
    auto started = start_listener(*path, options);
    if (!started) return base::fail(started.error());
    listener = std::move(started).value();
    served[*path] = listener;
  }
  ++listener->instances;
  auto impl = std::make_unique<Impl>();
  impl->listener = std::move(listener);
  return NamedPipeServer(std::move(impl));
}

NamedPipeServer::NamedPipeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedPipeServer::NamedPipeServer(NamedPipeServer&&) noexcept = default;
NamedPipeServer& NamedPipeServer::operator=(NamedPipeServer&&) noexcept = default;
NamedPipeServer::~NamedPipeServer() = default;

base::Result<void, std::uint32_t> NamedPipeServer::connect(Deadline deadline) {
  if (impl_->client_fd >= 0) return base::fail(pipe_error::kPipeConnected);
  const std::int64_t deadline_ms = to_ms(deadline);
  for (;;) {
    int ready = detail::wait_fd(impl_->listener->listen_fd, POLLIN, deadline_ms);
    if (ready == 0) return base::fail(pipe_error::kSemTimeout);
    if (ready < 0) return base::fail(pipe_error::kBrokenPipe);
    int fd = ::accept4(impl_->listener->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;  // another instance took it, or the client left
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    std::uint8_t open_request[8];
    // The deadline bounds the wait for a client; one that has arrived finishes its open, or the
    // client would see a busy pipe for a server that only stopped waiting.
    const std::int64_t exchange_ms = detail::monotonic_ms() + kOpenExchangeMs;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        detail::recv_all(fd, open_request, sizeof(open_request), exchange_ms) != 0 ||
        load_le<std::uint32_t>(open_request) != kOpenMarker) {
      ::close(fd);
      continue;
    }
    PeerCredentials peer{credentials.pid, credentials.uid, credentials.gid};
    auto token = std::make_shared<const AccessToken>(AccessToken::for_peer(peer));
    bool allowed = access_check(impl_->listener->access, *token,
                                load_le<std::uint32_t>(open_request + 4), kPipeGenericMapping);
    std::uint8_t verdict[4];
    store_le<std::uint32_t>(verdict, allowed ? 0 : pipe_error::kAccessDenied);
    if (detail::send_all(fd, verdict, sizeof(verdict), exchange_ms) != 0 || !allowed) {
      ::close(fd);
      continue;
    }
    impl_->client_fd = fd;
    impl_->peer = peer;
    impl_->token = std::move(token);
    impl_->any_read = false;
    return {};
  }
}

base::Result<std::size_t, std::uint32_t> NamedPipeServer::read_some(std::span<std::uint8_t> buffer,
                                                                    Deadline deadline) {
  if (impl_->client_fd < 0) return base::fail(pipe_error::kPipeNotConnected);
  if (buffer.empty()) return std::size_t{0};
  for (;;) {
    ssize_t got = ::recv(impl_->client_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) {
      impl_->any_read = true;
      return static_cast<std::size_t>(got);
    }
    if (got == 0) return base::fail(pipe_error::kBrokenPipe);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(pipe_error::kBrokenPipe);
    int ready = detail::wait_fd(impl_->client_fd, POLLIN, to_ms(deadline));
    if (ready == 0) return base::fail(pipe_error::kSemTimeout);
    if (ready < 0) return base::fail(pipe_error::kBrokenPipe);
  }
}

base::Result<void, std::uint32_t> NamedPipeServer::read_exact(std::span<std::uint8_t> buffer,
                                                              Deadline deadline) {
  while (!buffer.empty()) {
    auto got = read_some(buffer, deadline);
    if (!got) return base::fail(got.error());
    buffer = buffer.subspan(*got);
  }
  return {};
}

base::Result<void, std::uint32_t> NamedPipeServer::write_all(std::span<const std::uint8_t> bytes,
                                                             Deadline deadline) {
  if (impl_->client_fd < 0) return base::fail(pipe_error::kPipeNotConnected);
  int err = detail::send_all(impl_->client_fd, bytes.data(), bytes.size(), to_ms(deadline));
  if (err != 0) return base::fail(io_error(err, true));
  return {};
}

void NamedPipeServer::disconnect() {
  if (impl_->client_fd >= 0) ::close(impl_->client_fd);
  impl_->client_fd = -1;
  impl_->token.reset();
  impl_->any_read = false;
}

base::Result<std::uint32_t, std::uint32_t> NamedPipeServer::client_process_id() const {
  if (impl_->client_fd < 0) return base::fail(pipe_error::kPipeNotConnected);
  return static_cast<std::uint32_t>(impl_->peer.pid);
}

std::uint32_t impersonate_named_pipe_client(const NamedPipeServer& pipe) {
  const auto& impl = *pipe.impl_;
  if (impl.client_fd < 0 || !impl.token) return pipe_error::kPipeNotConnected;
  if (!impl.any_read) return identity_error::kCannotImpersonate;
  detail::impersonate_on_this_thread(impl.token);
  return 0;
}

base::Result<NamedPipeClient, std::uint32_t> NamedPipeClient::open(std::string_view name,
                                                                   std::uint32_t desired_access,
                                                                   Deadline deadline) {
  auto path = pipe_path(name);
  if (!path) return base::fail(path.error());
  auto connected = connect_unix(*path);
  if (!connected) {
    int err = connected.error();
    if (err == ENOENT || err == ECONNREFUSED) return base::fail(pipe_error::kFileNotFound);
    if (err == EACCES) return base::fail(pipe_error::kAccessDenied);
    return base::fail(pipe_error::kPipeBusy);
  }
  int fd = *connected;
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size);
  std::uint8_t request[8];
  store_le<std::uint32_t>(request, kOpenMarker);
  store_le<std::uint32_t>(request + 4, desired_access);
  std::uint8_t verdict[4];
  const std::int64_t deadline_ms = to_ms(deadline);
  if (detail::send_all(fd, request, sizeof(request), deadline_ms) != 0 ||
      detail::recv_all(fd, verdict, sizeof(verdict), deadline_ms) != 0) {
    ::close(fd);
    return base::fail(pipe_error::kPipeBusy);
  }
  if (std::uint32_t refused = load_le<std::uint32_t>(verdict); refused != 0) {
    ::close(fd);
    return base::fail(refused);
  }
  return NamedPipeClient(fd, static_cast<std::uint32_t>(credentials.pid));
}

NamedPipeClient::NamedPipeClient(NamedPipeClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), server_pid_(other.server_pid_) {}
NamedPipeClient& NamedPipeClient::operator=(NamedPipeClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    server_pid_ = other.server_pid_;
  }
  return *this;
}
NamedPipeClient::~NamedPipeClient() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::size_t, std::uint32_t> NamedPipeClient::read_some(std::span<std::uint8_t> buffer,
                                                                    Deadline deadline) {
  if (buffer.empty()) return std::size_t{0};
  for (;;) {
    ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return base::fail(pipe_error::kBrokenPipe);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(pipe_error::kBrokenPipe);
    int ready = detail::wait_fd(fd_, POLLIN, to_ms(deadline));
    if (ready == 0) return base::fail(pipe_error::kSemTimeout);
    if (ready < 0) return base::fail(pipe_error::kBrokenPipe);
  }
}

base::Result<void, std::uint32_t> NamedPipeClient::read_exact(std::span<std::uint8_t> buffer,
                                                              Deadline deadline) {
  int err = detail::recv_all(fd_, buffer.data(), buffer.size(), to_ms(deadline));
  if (err != 0) return base::fail(io_error(err, false));
  return {};
}

base::Result<void, std::uint32_t> NamedPipeClient::write_all(std::span<const std::uint8_t> bytes,
                                                             Deadline deadline) {
  int err = detail::send_all(fd_, bytes.data(), bytes.size(), to_ms(deadline));
  if (err != 0) return base::fail(io_error(err, true));
  return {};
}

}  // namespace quorvan::platform
