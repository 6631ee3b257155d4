#include "platform/classify_channel.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "base/little_endian.hpp"
#include "platform/classify_wire.hpp"
#include "platform/file_handle.hpp"
#include "platform/machine_root.hpp"
#include "platform/win32_error.hpp"
#include "socket_io.hpp"

namespace quorvan::platform {

namespace wire = classify_wire;

namespace {

// A query that does not arrive whole in this time is dropped: the asker is stuck, not us.
constexpr std::int64_t kQueryMs = 2000;

std::optional<ConnectQuery> read_query(const std::uint8_t* q) {
  if (!std::equal(wire::kQueryTag.begin(), wire::kQueryTag.end(), q)) return std::nullopt;
  ConnectQuery query;
  query.family = q[4];
  if (query.family != 4 && query.family != 6) return std::nullopt;
  query.protocol = q[5];
  query.local_port = base::load_le<std::uint16_t>(q + 6);
  std::copy(q + 8, q + 24, query.local.begin());
  query.remote_port = base::load_le<std::uint16_t>(q + 24);
  std::copy(q + 28, q + 44, query.remote.begin());
  return query;
}

}  // namespace

struct ClassifyServer::State {
  Decide decide;
  FileHandle lock;
  FileHandle socket;
  FileHandle wake;
  std::string path;
  std::thread thread;

  void answer(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    std::uint8_t query[wire::kQueryBytes];
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        detail::recv_all(fd, query, sizeof query, detail::monotonic_ms() + kQueryMs) != 0) {
      return;
    }
    std::uint8_t reply[wire::kVerdictBytes] = {};
    std::copy(wire::kVerdictTag.begin(), wire::kVerdictTag.end(), reply);
    auto parsed = read_query(query);
    if (!parsed) {
      reply[4] = wire::kBlock;  // a query we cannot read gets no way through
    } else {
      parsed->pid = static_cast<std::uint32_t>(peer.pid);
      parsed->uid = peer.uid;
      const ConnectVerdict verdict = decide(*parsed);
      reply[4] = static_cast<std::uint8_t>(verdict.kind);
      reply[5] = static_cast<std::uint8_t>(parsed->family);
      base::store_le<std::uint16_t>(reply + 6, verdict.port);
      std::copy(verdict.address.begin(), verdict.address.end(), reply + 8);
    }
    detail::send_all(fd, reply, sizeof reply, detail::monotonic_ms() + kQueryMs);
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{socket.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      FileHandle accepted(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (accepted.valid()) answer(accepted.get());
    }
  }
};

ClassifyServer::ClassifyServer(std::unique_ptr<State> state) : state_(std::move(state)) {
  state_->thread = std::thread([raw = state_.get()] { raw->run(); });
}

ClassifyServer::~ClassifyServer() {
  const std::uint64_t one = 1;
  (void)::write(state_->wake.get(), &one, sizeof one);
  state_->thread.join();
  ::unlink(state_->path.c_str());
}

base::Result<std::unique_ptr<ClassifyServer>, std::uint32_t> ClassifyServer::serve(Decide decide) {
  auto path = object_socket_path(wire::kFolder, wire::kLeaf);
  if (!path) return base::fail(path.error());
  auto state = std::make_unique<State>();
  state->decide = std::move(decide);
  state->path = *path;
  state->lock = FileHandle(::open((*path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!state->lock.valid()) return base::fail(win32::kAccessDenied);
  if (::flock(state->lock.get(), LOCK_EX | LOCK_NB) != 0) return base::fail(win32::kAlreadyExists);
  state->socket = FileHandle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  state->wake = FileHandle(::eventfd(0, EFD_CLOEXEC));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
  ::unlink(path->c_str());
  if (!state->socket.valid() || !state->wake.valid() ||
      ::bind(state->socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state->socket.get(), 64) != 0) {
    return base::fail(win32::kAccessDenied);
  }
  // Any program of the machine may ask; the answer depends on who it is.
  ::chmod(path->c_str(), 0666);
  return std::make_unique<ClassifyServer>(std::move(state));
}

}  // namespace quorvan::platform
