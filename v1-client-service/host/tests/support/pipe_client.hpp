#pragma once

// A request-pipe client for tests: sends raw bytes and reads one framed reply, either from this
// process or from the pipe-client program running under another uid (the service only serves
// individual user accounts).

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/little_endian.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "testing/processes/pipe_client_process.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace quorvan::test {

inline constexpr unsigned kClientUid = 61000;

inline std::vector<std::uint8_t> frame(const std::string& body) {
  std::vector<std::uint8_t> out;
  base::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline std::vector<std::uint8_t> length_only(std::uint32_t n) {
  std::vector<std::uint8_t> out;
  base::append_le<std::uint32_t>(out, n);
  return out;
}

// The reply body, or none when the service closed the connection without one.
inline std::optional<std::string> exchange(const std::vector<std::uint8_t>& bytes,
                                           std::chrono::milliseconds budget) {
  namespace pl = platform;
  auto deadline = std::chrono::steady_clock::now() + budget;
  auto client = pl::NamedPipeClient::open(v1_gen2_control::kGen2PipeName,
                                          pl::kGenericRead | pl::kGenericWrite, deadline);
  if (!client.ok()) return std::nullopt;
  if (!client->write_all(bytes, deadline).ok()) return std::nullopt;
  std::uint8_t header[4];
  if (!client->read_exact(header, deadline).ok()) return std::nullopt;
  std::uint32_t n = base::load_le<std::uint32_t>(header);
  std::string body(n, '\0');
  if (!client->read_exact(std::span(reinterpret_cast<std::uint8_t*>(body.data()), n), deadline)
           .ok()) {
    return std::nullopt;
  }
  return body;
}

// The same from the pipe-client program running as `uid`.
inline std::optional<std::string> exchange_as(unsigned uid, const std::vector<std::uint8_t>& bytes,
                                              std::chrono::milliseconds budget) {
  auto outcome = testing::run_pipe_client(uid, v1_gen2_control::kGen2PipeName, bytes, budget);
  if (outcome.kind != testing::PipeClientOutcome::Kind::reply) return std::nullopt;
  return std::move(outcome.reply);
}

// The same from a thread of this process that takes the effective uid `uid` for itself alone
// (the raw call: the C library's would change every thread), so no child process is forked.
inline std::optional<std::string> exchange_on_thread_as(unsigned uid,
                                                        const std::vector<std::uint8_t>& bytes,
                                                        std::chrono::milliseconds budget) {
  std::optional<std::string> reply;
  std::thread([&] {
    if (::syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    reply = exchange(bytes, budget);
  }).join();
  return reply;
}

// A socket connected to the request pipe's socket, as this thread's uid; -1 when it could not.
inline int connect_to_request_pipe() {
  constexpr std::string_view prefix = "\\\\.\\pipe\\";
  auto path =
      platform::object_socket_path("pipe", v1_gen2_control::kGen2PipeName.substr(prefix.size()));
  if (!path.ok()) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (platform::connect_unix_at(fd, *path) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Clients connected to the request pipe's socket that never send their open, held until this
// goes.
class SilentConnections {
 public:
  explicit SilentConnections(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = connect_to_request_pipe();
      if (fd < 0) return;
      fds_.push_back(fd);
    }
  }
  ~SilentConnections() {
    for (int fd : fds_) ::close(fd);
  }
  SilentConnections(const SilentConnections&) = delete;
  SilentConnections& operator=(const SilentConnections&) = delete;
  std::size_t connected() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// A client of the request pipe whose open (and `bytes` after it) is already in the pipe's socket
// when this returns, connected as `uid` from a thread of its own: a server finds it ready at its
// first look, with no wait for the client's side. The open is the platform's client request
// (its marker "QPO1" and the desired access, both little-endian).
class ReadyClient {
 public:
  ReadyClient(unsigned uid, const std::vector<std::uint8_t>& bytes) {
    std::thread([&] {
      if (::syscall(SYS_setresuid, -1, uid, -1) != 0) return;
      fd_ = connect_to_request_pipe();
    }).join();
    if (fd_ < 0) return;
    std::vector<std::uint8_t> out;
    base::append_le<std::uint32_t>(out, 0x314F5051);
    base::append_le<std::uint32_t>(out, platform::kGenericRead | platform::kGenericWrite);
    out.insert(out.end(), bytes.begin(), bytes.end());
    sent_ = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }
  ~ReadyClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadyClient(const ReadyClient&) = delete;
  ReadyClient& operator=(const ReadyClient&) = delete;

  bool sent() const { return sent_; }
  // The server's verdict on the open (0: opened), or none when the connection ended without
  // one; waits at most `budget` for it.
  std::optional<std::uint32_t> verdict(std::chrono::milliseconds budget) const {
    std::uint8_t answer[4];
    std::size_t got = 0;
    const auto until = std::chrono::steady_clock::now() + budget;
    while (got < sizeof(answer)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      ssize_t n = ::recv(fd_, answer + got, sizeof(answer) - got, 0);
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return base::load_le<std::uint32_t>(answer);
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

}  // namespace quorvan::test
