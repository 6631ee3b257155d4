#include "platform/ipc/named_pipe.hpp"

#include "platform/ipc/async_named_pipe.hpp"
#include "frame_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async_wait.hpp"

#include "base/little_endian.hpp"
#include "impersonation.hpp"
#include "platform/files/file_handle.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/ipc/pipe_fault.hpp"
#include "platform/win32_error.hpp"
#include "served_name.hpp"
#include "socket_io.hpp"

namespace quorvan::platform {
namespace {

using base::load_le;
using base::store_le;

// The client's open: a marker, then the access it asks for; the server answers with a u32 Win32
// error (0: opened).
constexpr std::uint32_t kOpenMarker = 0x314F5051;  // "QPO1"
constexpr std::int64_t kOpenExchangeMs = 2000;
// Room for an open's whole answer with a descriptor of common length, taken in one receive.
constexpr std::size_t kOpenAnswerRoom = 512;

std::int64_t to_ms(Deadline deadline) {
  if (deadline == base::kNoDeadline) return -1;
  auto since = std::chrono::ceil<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::int64_t>(since);
}

// The folder is made only where a name starts to be served: a further instance of a served name,
// or a client, only looks the path up.
base::Result<std::string, std::uint32_t> pipe_path(std::string_view name, bool make_folder) {
  constexpr std::string_view prefix = "\\\\.\\pipe\\";
  if (name.substr(0, prefix.size()) != prefix) return base::fail(pipe_error::kInvalidName);
  std::string_view leaf = name.substr(prefix.size());
  if (leaf.empty() || leaf.find_first_of("\\/") != std::string_view::npos || leaf == "." ||
      leaf == "..") {
    return base::fail(pipe_error::kInvalidName);
  }
  return object_socket_path("pipe", leaf, make_folder);
}

std::uint32_t io_error(int err, bool writing) {
  if (err == ETIMEDOUT) return pipe_error::kSemTimeout;
  if (writing) return pipe_error::kNoData;
  return pipe_error::kBrokenPipe;
}

// A client whose open is still being read by an asynchronous connect.
struct PendingOpen {
  std::uint64_t id = 0;
  int fd = -1;
  std::int64_t exchange_end_ms = 0;
  std::uint8_t request[8] = {};
  std::size_t have = 0;
};

// The lock of a served name's opens: the workers serving the name take it for a few system calls
// at a time (the reads of the pending opens; the accepts are made outside it), so a worker that
// finds it taken spins a little before it sleeps, rather than sleeping at once and being woken by
// the holder's next unlock.
class OpensLock {
 public:
  OpensLock() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  OpensLock(const OpensLock&) = delete;
  OpensLock& operator=(const OpensLock&) = delete;
  ~OpensLock() { pthread_mutex_destroy(&mutex_); }
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// One served name in this process: the listening socket, the lock that makes this process its
// only server, the instances made so far and the opens being read.
struct Listener {
  std::string path;
  int listen_fd = -1;
  int lock_fd = -1;
  std::uint32_t max_instances = 0;
  std::uint32_t instances = 0;
  ObjectSecurity access;
  // What a client reads back after an allowed open: the verdict 0, the server's session, then
  // the length of the pipe's descriptor with its owner and the descriptor. None of it changes
  // while the name is served, so it is made once.
  std::string allowed_answer;
  OpensLock pending_mutex;
  std::uint64_t next_pending = 0;
  std::vector<PendingOpen> pending;
  // Of the arrivals serving this name (one per worker), one at a time watches the listening
  // socket and the opens being read, so that a client wakes one worker, not every one; the
  // others wait for their turn in order (a burst accepted at once wakes one of them for each
  // open still pending). Guarded by `pending_mutex`.
  const PipeArrivals::State* watcher = nullptr;
  std::deque<std::weak_ptr<PipeArrivals::State>> turns;

  ~Listener() {
    for (auto& open : pending) ::close(open.fd);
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
  {
    // The pipe's owner is the creator's default owner unless its descriptor names one: the
    // system for the superuser, else the creator's logon session.
    const AccessToken self =
        AccessToken::for_peer({static_cast<std::int32_t>(::getpid()), ::geteuid(), ::getegid()});
    const std::uint32_t server_session = self.session_id().value_or(0);
    ObjectSecurity described = options.access;
    if (!described.owner) {
      const std::uint32_t logon[] = {5, static_cast<std::uint32_t>(self.logon_id() >> 32),
                                     static_cast<std::uint32_t>(self.logon_id())};
      described.owner = ::geteuid() == 0 ? local_system_sid() : make_sid(5, logon);
    }
    const std::string text = object_security_to_sddl(described);
    auto& answer = listener->allowed_answer;
    answer.assign(12, '\0');
    store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(answer.data()) + 4, server_session);
    store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(answer.data()) + 8,
                            static_cast<std::uint32_t>(text.size()));
    answer += text;
  }
  // Another process serving the name holds this lock; no other account can take it.
  auto lock = take_server_lock(path + ".lock");
  if (!lock) return base::fail(pipe_error::kAccessDenied);
  listener->lock_fd = lock->release();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(pipe_error::kAccessDenied);
  // A socket left by a server that died: holding the lock, we own the name.
  ::unlink(path.c_str());
  if (const int err = bind_unix(fd, path); err != 0) {
    ::close(fd);
    return base::fail(err == ENAMETOOLONG ? win32::kFilenameExcedRange
                                          : pipe_error::kAccessDenied);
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
  // Set by the instance's reads, asked from other threads too (see `any_bytes_read`).
  std::atomic<bool> any_read{false};

  ~Impl() {
    if (client_fd >= 0) ::close(client_fd);
    // The last instance closes the name while no other create can look at it.
    std::lock_guard lock(g_registry_mutex);
    --listener->instances;
    listener.reset();
  }
};

namespace {

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5: a pidfd of the process that connected
#endif

// Login sessions already read, by the process they were read for, so that a client that opens
// again (a client program sends each request on a connection of its own) is not read again. Each
// is kept with a pidfd of its process, held open: while that process has not been reaped it
// holds its pid, so a peer whose connection names that pid is that very process, and the
// session is known with one signal-0 look and no handle made for the connection (making and
// closing one was the dearest part of an open). A kept process that has gone is dropped when its
// pid comes again, and read afresh. Bounded: the oldest goes first.
class LoginSessions {
 public:
  struct Session {
    std::uint64_t logon_id = 0;
    std::optional<std::uint32_t> session_id;
  };

  // The session kept for `pid`, when the process it was read for is still the one holding it.
  std::optional<Session> find(std::int32_t pid) {
    std::shared_ptr<const Kept> kept;
    {
      std::lock_guard lock(mutex_);
      if (auto found = by_pid_.find(pid); found != by_pid_.end()) kept = found->second;
    }
    if (!kept) return std::nullopt;
    if (still_running(kept->process.get())) return kept->session;
    forget(pid, kept);
    return std::nullopt;
  }

  // Keeps `session`, read for the process `pidfd` names, which had `pid` when it connected.
  void keep(std::int32_t pid, FileHandle pidfd, Session session) {
    auto kept = std::make_shared<const Kept>(Kept{std::move(pidfd), session});
    std::lock_guard lock(mutex_);
    auto [at, made] = by_pid_.insert_or_assign(pid, std::move(kept));
    (void)at;
    if (!made) return;
    order_.push_back(pid);
    while (order_.size() > kKept) {
      by_pid_.erase(order_.front());
      order_.pop_front();
    }
  }

  // Signal 0 only asks whether the process is there: EPERM says it is (another user's). A
  // process not yet reaped still holds its pid, so none other can have it meanwhile.
  static bool still_running(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
  }

 private:
  // Shared with a look under way, so that a handle dropped meanwhile is not closed under it.
  struct Kept {
    FileHandle process;
    Session session;
  };

  void forget(std::int32_t pid, const std::shared_ptr<const Kept>& kept) {
    std::lock_guard lock(mutex_);
    if (auto found = by_pid_.find(pid); found != by_pid_.end() && found->second == kept) {
      by_pid_.erase(found);
      std::erase(order_, pid);
    }
  }

  // Each holds a descriptor: a few hundred clients' processes, not every one ever seen.
  static constexpr std::size_t kKept = 256;
  // One cache for the whole process, reached from every pipe server's open on whatever thread
  // calls it: this layer sits below the runtime and has no strand to own it. Held only while
  // the map is read or changed; the liveness look runs outside it.
  std::mutex mutex_;
  std::unordered_map<std::int32_t, std::shared_ptr<const Kept>> by_pid_;
  std::deque<std::int32_t> order_;
};

LoginSessions& login_sessions() {
  static LoginSessions sessions;
  return sessions;
}

// The connected peer's token. A process whose session was read at an earlier open and which has
// held its pid since keeps that session. Otherwise the session is read while the peer's process
// is pinned: the pidfd the kernel took at connect names that process and no other, and the
// process still running after the reads means its pid was not reused while they were made, so
// the session is the caller's and not a later process's. None when the process has gone (its
// pid may already name another). Kernels without SO_PEERPIDFD pin the pid here instead, which
// leaves only the span between connect and accept.
TokenHandle token_at_connect(int fd, const PeerCredentials& peer, AccessToken account) {
  if (peer.pid > 0) {
    if (auto known = login_sessions().find(peer.pid)) {
      return std::make_shared<const AccessToken>(account.user(), account.groups(),
                                                 known->logon_id, known->session_id);
    }
  }
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0) {
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(peer.pid), 0));
  }
  if (pidfd < 0) return nullptr;
  FileHandle pinned(pidfd);
  TokenHandle token =
      std::make_shared<const AccessToken>(std::move(account).with_login_session(peer));
  if (!LoginSessions::still_running(pinned.get())) return nullptr;
  if (peer.pid > 0) {
    login_sessions().keep(peer.pid, std::move(pinned), {token->logon_id(), token->session_id()});
  }
  return token;
}

// Answers a client's whole open request: true when the open was allowed and answered, so that
// `fd` is now the instance's client; false when it was refused or could not be answered (`fd`
// is closed then).
bool finish_open(NamedPipeServer::Impl& impl, int fd, const std::uint8_t (&open_request)[8],
                 std::int64_t exchange_ms) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      load_le<std::uint32_t>(open_request) != kOpenMarker) {
    ::close(fd);
    return false;
  }
  PeerCredentials peer{credentials.pid, credentials.uid, credentials.gid};
  // The open is decided by account and groups alone; the login session is taken only for a
  // client that may open, and taken now, while the connection still names its process.
  // The account token of the check becomes the caller's token: its SID and groups are made once.
  AccessToken account = AccessToken::for_peer_account(peer);
  bool allowed = access_check(impl.listener->access, account,
                              load_le<std::uint32_t>(open_request + 4), kPipeGenericMapping);
  TokenHandle token;
  if (allowed) {
    token = token_at_connect(fd, peer, std::move(account));
    if (!token) {  // the caller is gone: no verdict, as for a client that left
      ::close(fd);
      return false;
    }
  }
  std::uint8_t refusal[4];
  store_le<std::uint32_t>(refusal, pipe_error::kAccessDenied);
  const std::string& answer = impl.listener->allowed_answer;
  const bool answered =
      allowed ? detail::send_all(fd, answer.data(), answer.size(), exchange_ms) == 0
              : detail::send_all(fd, refusal, sizeof refusal, exchange_ms) == 0;
  if (!answered || !allowed) {
    ::close(fd);
    return false;
  }
  impl.client_fd = fd;
  impl.peer = peer;
  impl.token = std::move(token);
  impl.any_read = false;
  return true;
}

}  // namespace

base::Result<NamedPipeServer, std::uint32_t> NamedPipeServer::create(
    std::string_view name, const PipeInstanceOptions& options) {
  auto path = pipe_path(name, false);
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
    if (auto made = pipe_path(name, true); !made) return base::fail(made.error());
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
    std::uint8_t open_request[8];
    // The deadline bounds the wait for a client; one that has arrived finishes its open, or the
    // client would see a busy pipe for a server that only stopped waiting.
    const std::int64_t exchange_ms = detail::monotonic_ms() + kOpenExchangeMs;
    if (detail::recv_all(fd, open_request, sizeof(open_request), exchange_ms) != 0) {
      ::close(fd);
      continue;
    }
    if (finish_open(*impl_, fd, open_request, exchange_ms)) return {};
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

base::Result<Sid, std::uint32_t> NamedPipeServer::client_account() const {
  if (impl_->client_fd < 0 || !impl_->token) return base::fail(pipe_error::kPipeNotConnected);
  return impl_->token->user();
}

bool NamedPipeServer::any_bytes_read() const {
  return impl_->client_fd >= 0 && impl_->any_read.load(std::memory_order_relaxed);
}

base::Result<std::uint32_t, std::uint32_t> NamedPipeServer::bytes_available() const {
  if (impl_->client_fd < 0) return base::fail(pipe_error::kPipeNotConnected);
  int waiting = 0;
  if (::ioctl(impl_->client_fd, FIONREAD, &waiting) != 0 || waiting < 0) {
    return base::fail(pipe_error::kBrokenPipe);
  }
  return static_cast<std::uint32_t>(waiting);
}

std::uint32_t impersonate_named_pipe_client(const NamedPipeServer& pipe) {
  auto& impl = *pipe.impl_;
  if (impl.client_fd < 0) return pipe_error::kPipeNotConnected;
  if (!impl.any_read || !impl.token) return identity_error::kCannotImpersonate;
  detail::impersonate_on_this_thread(impl.token);
  return 0;
}

// ---- Coroutine operations ----------------------------------------------------------------------

struct AsyncPipeAccess {
  static NamedPipeServer::Impl& impl(NamedPipeServer& pipe) { return *pipe.impl_; }
};

namespace {

namespace asio = boost::asio;

enum class OpenRead : std::uint8_t { whole, partial, gone };

// Reads on an open's request without waiting: whole, still partial, or gone (the client left or
// its socket failed).
OpenRead read_open(PendingOpen& open) {
  while (open.have < sizeof(open.request)) {
    ssize_t got =
        ::recv(open.fd, open.request + open.have, sizeof(open.request) - open.have, MSG_DONTWAIT);
    if (got > 0) {
      open.have += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return OpenRead::partial;
    return OpenRead::gone;
  }
  return OpenRead::whole;
}

// Advances the opens being read, in arrival order, and takes out the first whose request is
// whole. Departed, failed and expired opens are dropped on the way. Called under the pending
// lock.
std::optional<PendingOpen> take_whole_open(Listener& listener, std::int64_t now) {
  std::optional<PendingOpen> whole;
  std::erase_if(listener.pending, [&](PendingOpen& open) {
    if (whole) return false;
    switch (read_open(open)) {
      case OpenRead::whole:
        whole = open;
        return true;
      case OpenRead::gone:
        ::close(open.fd);
        return true;
      case OpenRead::partial:
        break;
    }
    if (now >= open.exchange_end_ms) {
      ::close(open.fd);
      return true;
    }
    return false;
  });
  return whole;
}

void wake_watcher(const PipeArrivals::State& watcher);

// Takes every client waiting on the listening socket and reads their opens, outside the pending
// lock: the accepts are the dearest calls of a pass, and the other workers' passes need the lock
// meanwhile. The first whole open is this caller's; the others join the pending opens, in the
// order they came. Arrivals that began to watch meanwhile watch the opens that were pending then,
// so they are woken to look again.
std::optional<PendingOpen> accept_opens(Listener& listener, const PipeArrivals::State* self,
                                        bool ready = false) {
  std::optional<PendingOpen> whole;
  std::vector<PendingOpen> taken;
  const std::int64_t now = detail::monotonic_ms();
  // An accept that finds no client costs as much as one that finds one (the kernel makes the new
  // socket before it looks at the queue), so a poll that does not wait asks first: without it
  // two of every three accepts were the ones that emptied the queue. A watch that has just
  // fired (`ready`) has said that a client is there: the first accept needs no look.
  for (bool known = ready;; known = false) {
    if (!known && detail::wait_fd(listener.listen_fd, POLLIN, 0) != 1) break;
    int fd = ::accept4(listener.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    PendingOpen open{0, fd, now + kOpenExchangeMs, {}, 0};
    if (read_open(open) == OpenRead::gone) {
      ::close(fd);
    } else if (!whole && open.have == sizeof(open.request)) {
      whole = open;
    } else {
      taken.push_back(open);
    }
  }
  if (!taken.empty()) {
    std::lock_guard lock(listener.pending_mutex);
    for (auto& open : taken) {
      open.id = ++listener.next_pending;
      listener.pending.push_back(open);
    }
    if (listener.watcher != nullptr && listener.watcher != self) wake_watcher(*listener.watcher);
  }
  return whole;
}

// Advances every open being read and takes every client waiting on the listening socket, without
// blocking, until one open is allowed: true then, and that client is now `impl`'s. The opens
// already taken go first: under load one of them has usually arrived, and the clients still
// queued on the listening socket are taken on a later pass instead of by an accept that finds
// none. A false answer comes only after the listening socket was emptied, so a wait that follows
// it is woken by the next client. A whole open is answered outside the lock (its caller's logon
// is read then), so that the instances of several workers answer theirs side by side. While
// arrivals other than `self` watch, the listening socket is theirs: the opens they watch are
// the ones pending when they began to wait, so a client accepted by another would be watched by
// none. While `self`'s own watch on the listening socket is armed and has not fired, no client
// has come that it will not wake `self` for: the socket is not looked at then. Once it has fired
// (`listening_ready`, cleared by the pass that accepts), a client is there to be accepted.
bool advance_opens(NamedPipeServer::Impl& impl, const PipeArrivals::State* self = nullptr,
                   bool listening_armed = false, bool* listening_ready = nullptr) {
  auto& listener = *impl.listener;
  while (true) {
    std::optional<PendingOpen> whole;
    bool may_accept = false;
    {
      std::lock_guard lock(listener.pending_mutex);
      if (!listener.pending.empty()) whole = take_whole_open(listener, detail::monotonic_ms());
      may_accept = !whole && !listening_armed &&
                   (listener.watcher == nullptr || listener.watcher == self);
    }
    if (may_accept) {
      const bool ready = listening_ready != nullptr && std::exchange(*listening_ready, false);
      whole = accept_opens(listener, self, ready);
    }
    if (!whole) return false;
    if (finish_open(impl, whole->fd, whole->request, whole->exchange_end_ms)) return true;
  }
}

// Readiness of one socket during one asynchronous connect: a copy of its descriptor, watched
// until it is readable once.
struct Watch {
  std::shared_ptr<asio::posix::stream_descriptor> descriptor;
  std::shared_ptr<bool> armed = std::make_shared<bool>(false);
};

}  // namespace

asio::awaitable<base::Result<void, std::uint32_t>> async_connect(NamedPipeServer& pipe,
                                                                 Deadline deadline) {
  auto& impl = AsyncPipeAccess::impl(pipe);
  if (impl.client_fd >= 0) co_return base::fail(pipe_error::kPipeConnected);
  auto executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<base::Waker>();
  std::map<std::uint64_t, Watch> watches;  // by pending open, 0 for the listening socket
  auto arm = [&](std::uint64_t key, int fd) {
    auto& watch = watches[key];
    if (!watch.descriptor) {
      int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return;
      watch.descriptor = std::make_shared<asio::posix::stream_descriptor>(executor, copy);
    }
    if (*watch.armed) return;
    *watch.armed = true;
    watch.descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                                 [waker, armed = watch.armed](boost::system::error_code ec) {
                                   *armed = false;
                                   if (!ec) waker->notify();
                                 });
  };
  for (;;) {
    if (advance_opens(impl)) {
      // A failed accept leaves the client on this instance for the caller to drop.
      if (auto code = pass_pipe_fault_point(PipeStep::accept)) co_return base::fail(*code);
      co_return base::Result<void, std::uint32_t>{};
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return base::fail(pipe_error::kSemTimeout);
    auto until = deadline;
    std::vector<std::pair<std::uint64_t, int>> waiting{{0, impl.listener->listen_fd}};
    {
      std::lock_guard lock(impl.listener->pending_mutex);
      for (const auto& open : impl.listener->pending) {
        waiting.emplace_back(open.id, open.fd);
        auto end =
            std::chrono::steady_clock::time_point(std::chrono::milliseconds(open.exchange_end_ms));
        until = std::min(until, end);
      }
    }
    std::erase_if(watches, [&](const auto& entry) {
      return std::none_of(waiting.begin(), waiting.end(),
                          [&](const auto& w) { return w.first == entry.first; });
    });
    for (auto [key, fd] : waiting) arm(key, fd);
    co_await base::wait_notified(waker, until);
  }
}

// ---- Arrivals ---------------------------------------------------------------------------------

namespace {

// One socket watched for readability while the arrivals live: registered with the reactor once,
// re-armed by each wait that needs it.
struct LastingWatch {
  std::unique_ptr<asio::posix::stream_descriptor> descriptor;
  std::shared_ptr<bool> armed = std::make_shared<bool>(false);
  // The socket was found readable since it was last read from.
  std::shared_ptr<bool> fired = std::make_shared<bool>(false);

  void arm(const std::shared_ptr<base::Waker>& waker) {
    if (!descriptor || *armed) return;
    *armed = true;
    descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                           [waker, armed = armed, fired = fired](boost::system::error_code ec) {
                             *armed = false;
                             if (ec) return;
                             *fired = true;
                             waker->notify();
                           });
  }
};

// A watch on a copy of `fd`, so that the owner of `fd` closes it whenever it likes.
LastingWatch watch_copy(const asio::any_io_executor& executor, int fd) {
  LastingWatch watch;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) watch.descriptor = std::make_unique<asio::posix::stream_descriptor>(executor, copy);
  return watch;
}

}  // namespace

struct PipeArrivals::State {
  asio::any_io_executor executor;
  std::weak_ptr<Listener> listener;
  std::shared_ptr<base::Waker> waker;
  LastingWatch listening;
  std::map<std::uint64_t, LastingWatch> opens;  // by pending open
  bool queued = false;                          // in the listener's turns
};

namespace {

void wake_watcher(const PipeArrivals::State& watcher) { watcher.waker->notify(); }

}  // namespace

PipeArrivals::PipeArrivals(asio::any_io_executor executor, const NamedPipeServer& instance,
                           std::shared_ptr<base::Waker> waker)
    : state_(std::make_shared<State>()) {
  auto& listener = instance.impl_->listener;
  state_->executor = std::move(executor);
  state_->listener = listener;
  state_->waker = std::move(waker);
  // The listening socket's copy is made when these arrivals first watch (see `pass_turn`).
}

namespace {

// Drops the watches of opens that are no longer pending: the copy of a socket that was handed to
// an instance, refused or dropped would keep it open after its owner closed it.
void drop_finished_watches(std::map<std::uint64_t, LastingWatch>& opens, Listener& listener) {
  std::erase_if(opens, [&](const auto& entry) {
    return std::none_of(listener.pending.begin(), listener.pending.end(),
                        [&](const PendingOpen& open) { return open.id == entry.first; });
  });
}

// Hands the watch to the arrivals whose turn is next, when `s` has it and another waits for it:
// `s` has taken a client and serves it, so that the next client wakes a worker that is free.
// Alone, `s` keeps it. Its copies of the opens' sockets go at once (a dropped client must see
// the end), and so does its copy of the listening socket: while registered with its worker's
// reactor, every client that arrives wakes that worker, armed wait or not, so workers that do
// not watch would all be woken by each client. A later turn makes a fresh copy, whose armed
// flag no cancelled wait of this one can leave set. Under the pending lock, on `s`'s strand.
void pass_turn(Listener& listener, PipeArrivals::State& s) {
  if (listener.watcher != &s) return;
  while (!listener.turns.empty()) {
    auto next = listener.turns.front().lock();
    listener.turns.pop_front();
    if (!next || next.get() == &s) continue;
    next->queued = false;
    listener.watcher = nullptr;
    s.opens.clear();
    s.listening = LastingWatch{};
    next->waker->notify();
    return;
  }
}

// Wakes, beside the next watcher, one queued arrivals for each open still pending, so that a
// burst of clients accepted at once is finished on as many workers side by side instead of one
// at a time, each waiting for the turn of the last. The woken keep their places in the turns:
// one that finds no whole open waits again where it was. Under the pending lock.
void wake_for_pending(const Listener& listener, const PipeArrivals::State& s) {
  std::size_t wanted = listener.pending.size();
  for (const auto& turn : listener.turns) {
    if (wanted == 0) return;
    auto next = turn.lock();
    if (!next || next.get() == &s || next.get() == listener.watcher) continue;
    next->waker->notify();
    --wanted;
  }
}

}  // namespace

PipeArrivals::~PipeArrivals() {
  auto& s = *state_;
  auto listener = s.listener.lock();
  if (!listener) return;
  std::lock_guard lock(listener->pending_mutex);
  pass_turn(*listener, s);
  if (listener->watcher == &s) listener->watcher = nullptr;
  std::erase_if(listener->turns, [&](const auto& turn) { return turn.lock() == state_; });
}

base::Result<bool, std::uint32_t> PipeArrivals::try_connect(NamedPipeServer& pipe, OnTake on_take) {
  auto& impl = AsyncPipeAccess::impl(pipe);
  if (impl.client_fd >= 0) return base::fail(pipe_error::kPipeConnected);
  auto& listening = state_->listening;
  const bool armed = listening.descriptor && *listening.armed;
  const bool connected = advance_opens(impl, state_.get(), armed,
                                       listening.descriptor ? listening.fired.get() : nullptr);
  if (connected || !state_->opens.empty()) {
    std::lock_guard lock(impl.listener->pending_mutex);
    drop_finished_watches(state_->opens, *impl.listener);
    if (connected) {
      if (on_take == OnTake::hand_on) pass_turn(*impl.listener, *state_);
      wake_for_pending(*impl.listener, *state_);
    }
  }
  if (!connected) return false;
  if (auto code = pass_pipe_fault_point(PipeStep::accept)) return base::fail(*code);
  return true;
}

asio::awaitable<void> PipeArrivals::wait() {
  auto& s = *state_;
  Deadline until = base::kNoDeadline;
  if (auto listener = s.listener.lock()) {
    std::lock_guard lock(listener->pending_mutex);
    drop_finished_watches(s.opens, *listener);
    if (listener->watcher == nullptr || listener->watcher == &s) {
      listener->watcher = &s;
      if (s.queued) {
        s.queued = false;
        std::erase_if(listener->turns, [&](const auto& turn) { return turn.lock() == state_; });
      }
      // Arming a watch asks the reactor to look at its socket again (it re-registers the socket
      // for the wait), so a client that came before the watch was armed wakes it like one that
      // comes after: no look of our own is needed. Only a socket that has no watch (its copy
      // could not be made) is looked at here, once.
      std::vector<pollfd> unwatched;
      for (const auto& open : listener->pending) {
        auto [watch, made] = s.opens.try_emplace(open.id);
        if (made) watch->second = watch_copy(s.executor, open.fd);
        watch->second.arm(s.waker);
        until = std::min(until, Deadline(std::chrono::milliseconds(open.exchange_end_ms)));
        if (!watch->second.descriptor) unwatched.push_back({open.fd, POLLIN, 0});
      }
      if (!s.listening.descriptor) s.listening = watch_copy(s.executor, listener->listen_fd);
      s.listening.arm(s.waker);
      if (!s.listening.descriptor) unwatched.push_back({listener->listen_fd, POLLIN, 0});
      if (!unwatched.empty() && ::poll(unwatched.data(), unwatched.size(), 0) > 0) {
        s.waker->notify();
      }
    } else if (!s.queued) {
      s.queued = true;
      listener->turns.push_back(state_);
    }
  }
  co_await base::wait_notified(s.waker, until);
}

asio::awaitable<base::Result<std::size_t, std::uint32_t>> async_read_some(
    NamedPipeServer& pipe, std::span<std::uint8_t> buffer, Deadline deadline) {
  auto& impl = AsyncPipeAccess::impl(pipe);
  if (impl.client_fd < 0) co_return base::fail(pipe_error::kPipeNotConnected);
  if (buffer.empty()) co_return std::size_t{0};
  if (auto code = pass_pipe_fault_point(PipeStep::read)) co_return base::fail(*code);
  // A client writes its request only once it has read its open's answer, which was sent just
  // before: a read at once would find nothing, so the first read looks only after the work
  // already queued on this worker.
  int yields = impl.any_read ? 0 : 1;
  if (yields > 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  for (;;) {
    ssize_t got = ::recv(impl.client_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) {
      impl.any_read = true;
      co_return static_cast<std::size_t>(got);
    }
    if (got == 0) co_return base::fail(pipe_error::kBrokenPipe);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return base::fail(pipe_error::kBrokenPipe);
    // A client writes its request as soon as its open is answered, so on a busy worker the
    // bytes have usually come by the time the work already queued there is done: two looks,
    // each after that work, before the socket is registered for a wait, whose registration,
    // mode switch and removal cost four system calls where a read costs one.
    if (yields < 2) {
      ++yields;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    int ready = co_await detail::async_wait_fd(impl.client_fd, false, deadline);
    if (ready == 0) co_return base::fail(pipe_error::kSemTimeout);
    if (ready < 0) co_return base::fail(pipe_error::kBrokenPipe);
  }
}

asio::awaitable<base::Result<void, std::uint32_t>> async_read_exact(NamedPipeServer& pipe,
                                                                    std::span<std::uint8_t> buffer,
                                                                    Deadline deadline) {
  auto& impl = AsyncPipeAccess::impl(pipe);
  if (impl.client_fd < 0) co_return base::fail(pipe_error::kPipeNotConnected);
  if (buffer.empty()) co_return base::Result<void, std::uint32_t>{};
  if (auto code = pass_pipe_fault_point(PipeStep::read)) co_return base::fail(*code);
  int err = co_await detail::async_recv_all(impl.client_fd, buffer.data(), buffer.size(), deadline);
  if (err != 0) co_return base::fail(io_error(err, false));
  impl.any_read = true;
  co_return base::Result<void, std::uint32_t>{};
}

asio::awaitable<base::Result<void, std::uint32_t>> async_write_all(
    NamedPipeServer& pipe, std::span<const std::uint8_t> bytes, Deadline deadline) {
  auto& impl = AsyncPipeAccess::impl(pipe);
  if (impl.client_fd < 0) co_return base::fail(pipe_error::kPipeNotConnected);
  if (auto code = pass_pipe_fault_point(PipeStep::write)) co_return base::fail(*code);
  int err = co_await detail::async_send_all(impl.client_fd, bytes.data(), bytes.size(), deadline);
  if (err != 0) co_return base::fail(io_error(err, true));
  co_return base::Result<void, std::uint32_t>{};
}

void cancel_pipe_io(NamedPipeServer& pipe) {
  auto& impl = AsyncPipeAccess::impl(pipe);
  if (impl.client_fd >= 0) ::shutdown(impl.client_fd, SHUT_RDWR);
}

base::Result<NamedPipeClient, std::uint32_t> NamedPipeClient::open(std::string_view name,
                                                                   std::uint32_t desired_access,
                                                                   Deadline deadline) {
  auto path = pipe_path(name, false);
  if (!path) return base::fail(path.error());
  auto connected = connect_unix(*path);
  if (!connected) {
    int err = connected.error();
    if (err == ENOENT || err == ECONNREFUSED) return base::fail(pipe_error::kFileNotFound);
    if (err == EACCES) return base::fail(pipe_error::kAccessDenied);
    return base::fail(pipe_error::kPipeBusy);
  }
  int fd = *connected;
  std::uint8_t request[8];
  store_le<std::uint32_t>(request, kOpenMarker);
  store_le<std::uint32_t>(request + 4, desired_access);
  const std::int64_t deadline_ms = to_ms(deadline);
  if (detail::send_all(fd, request, sizeof(request), deadline_ms) != 0) {
    ::close(fd);
    return base::fail(pipe_error::kPipeBusy);
  }
  // The answer is sent whole: the verdict, then for an allowed open the server's session, the
  // descriptor's length and the descriptor. It is taken in as few receives as it arrives in (one,
  // as a rule, not one per field: every open pays for them); what the server wrote after it is
  // kept for the client's first reads. The server answers only once it has read the request, so
  // the first receive waits for it first.
  std::vector<std::uint8_t> answer(kOpenAnswerRoom);
  std::size_t have = 0;
  auto receive = [&](std::size_t least) {
    if (have >= least) return true;
    if (answer.size() < least) answer.resize(least);
    std::size_t got = 0;
    const int err = detail::recv_at_least(fd, answer.data() + have, least - have,
                                          answer.size() - have, deadline_ms, got);
    have += got;
    return err == 0;
  };
  if (detail::wait_fd(fd, POLLIN, deadline_ms) <= 0 || !receive(4)) {
    ::close(fd);
    return base::fail(pipe_error::kPipeBusy);
  }
  if (std::uint32_t refused = load_le<std::uint32_t>(answer.data()); refused != 0) {
    ::close(fd);
    return base::fail(refused);
  }
  if (!receive(12)) {
    ::close(fd);
    return base::fail(pipe_error::kPipeBusy);
  }
  const std::size_t described =
      std::min<std::uint32_t>(load_le<std::uint32_t>(answer.data() + 8), 65536);
  if (!receive(12 + described)) {
    ::close(fd);
    return base::fail(pipe_error::kPipeBusy);
  }
  NamedPipeClient client{FileHandle(fd)};
  client.server_session_ = load_le<std::uint32_t>(answer.data() + 4);
  client.server_security_.assign(reinterpret_cast<const char*>(answer.data()) + 12, described);
  client.ahead_ = std::move(answer);
  client.ahead_at_ = 12 + described;
  client.ahead_end_ = have;
  return client;
}

std::uint32_t NamedPipeClient::server_process_id() const {
  if (!server_pid_) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return 0;
    server_pid_ = static_cast<std::uint32_t>(credentials.pid);
  }
  return *server_pid_;
}

base::Result<void, std::uint32_t> NamedPipeClient::wait_for_answer(Deadline deadline) {
  if (!answer_due_) return {};
  int ready = detail::wait_fd(socket_.get(), POLLIN, to_ms(deadline));
  if (ready == 0) return base::fail(pipe_error::kSemTimeout);
  if (ready < 0) return base::fail(pipe_error::kBrokenPipe);
  answer_due_ = false;
  return {};
}

base::Result<std::size_t, std::uint32_t> NamedPipeClient::read_some(std::span<std::uint8_t> buffer,
                                                                    Deadline deadline) {
  if (buffer.empty()) return std::size_t{0};
  if (ahead_at_ < ahead_end_) return take_ahead(buffer);
  if (auto waited = wait_for_answer(deadline); !waited) return base::fail(waited.error());
  for (;;) {
    ssize_t got = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return base::fail(pipe_error::kBrokenPipe);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(pipe_error::kBrokenPipe);
    int ready = detail::wait_fd(socket_.get(), POLLIN, to_ms(deadline));
    if (ready == 0) return base::fail(pipe_error::kSemTimeout);
    if (ready < 0) return base::fail(pipe_error::kBrokenPipe);
  }
}

base::Result<void, std::uint32_t> NamedPipeClient::read_exact(std::span<std::uint8_t> buffer,
                                                              Deadline deadline) {
  buffer = buffer.subspan(take_ahead(buffer));
  if (buffer.empty()) return {};
  if (auto waited = wait_for_answer(deadline); !waited) return base::fail(waited.error());
  // A long read goes straight into the caller's buffer. A short one (a frame's length) takes
  // what has come, up to the kept storage, so that what follows it (the frame's body) is read
  // from there and not by a receive of its own.
  if (buffer.size() >= ahead_.size()) {
    int err = detail::recv_all(socket_.get(), buffer.data(), buffer.size(), to_ms(deadline));
    if (err != 0) return base::fail(io_error(err, false));
    return {};
  }
  std::size_t got = 0;
  int err = detail::recv_at_least(socket_.get(), ahead_.data(), buffer.size(), ahead_.size(),
                                  to_ms(deadline), got);
  ahead_at_ = 0;
  ahead_end_ = got;
  if (err != 0) return base::fail(io_error(err, false));
  take_ahead(buffer);
  return {};
}

std::size_t NamedPipeClient::take_ahead(std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min(buffer.size(), ahead_end_ - ahead_at_);
  std::copy_n(ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_at_), n, buffer.begin());
  ahead_at_ += n;
  return n;
}

base::Result<ObjectSecurity, std::uint32_t> NamedPipeClient::security() const {
  return object_security_from_sddl(server_security_, 1);
}

void NamedPipeClient::cancel_io() { ::shutdown(socket_.get(), SHUT_RDWR); }

base::Result<void, std::uint32_t> NamedPipeClient::write_all(std::span<const std::uint8_t> bytes,
                                                             Deadline deadline) {
  int err = detail::send_all(socket_.get(), bytes.data(), bytes.size(), to_ms(deadline));
  if (err != 0) return base::fail(io_error(err, true));
  if (!bytes.empty()) answer_due_ = true;
  return {};
}

}  // namespace quorvan::platform
