#pragma once

// Named pipes ("\\.\pipe\<name>") as local sockets under the machine root. A server instance
// waits for one client at a time; every client's open is checked by the server against the
// instance's access list with the token built from the peer's credentials. I/O is byte mode with
// deadlines.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/files/file_handle.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

// The Win32 error numbers these operations report, from the shared table.
namespace pipe_error {
inline constexpr std::uint32_t kFileNotFound = win32::kFileNotFound;
inline constexpr std::uint32_t kAccessDenied = win32::kAccessDenied;
inline constexpr std::uint32_t kBrokenPipe = win32::kBrokenPipe;
inline constexpr std::uint32_t kSemTimeout = win32::kSemTimeout;
inline constexpr std::uint32_t kInvalidName = win32::kInvalidName;
inline constexpr std::uint32_t kPipeBusy = win32::kPipeBusy;
inline constexpr std::uint32_t kPipeNotConnected = win32::kPipeNotConnected;
inline constexpr std::uint32_t kPipeConnected = win32::kPipeConnected;
inline constexpr std::uint32_t kNoData = win32::kNoData;
}  // namespace pipe_error

inline constexpr std::uint32_t kPipeUnlimitedInstances = 255;

// File-object generic mapping as pipes use it. Opening a pipe never asks for the right to create
// an instance, so generic write leaves FILE_CREATE_PIPE_INSTANCE out.
inline constexpr GenericMapping kPipeGenericMapping{0x120089, 0x120112, 0x1200A0, 0x1F01FF};

using Deadline = std::chrono::steady_clock::time_point;

struct PipeInstanceOptions {
  bool first_instance = false;  // FILE_FLAG_FIRST_PIPE_INSTANCE
  std::uint32_t max_instances = kPipeUnlimitedInstances;
  ObjectSecurity access;  // who may open the pipe, and with which rights
};

class NamedPipeServer;
class PipeArrivals;
std::uint32_t impersonate_named_pipe_client(const NamedPipeServer& pipe);

class NamedPipeServer {
 public:
  // CreateNamedPipeW. ERROR_ACCESS_DENIED when the first instance is asked for and the name
  // already has one (in this process or another), or when another process serves the name;
  // ERROR_PIPE_BUSY when the counted instances are all made; ERROR_INVALID_NAME for a name that
  // is not "\\.\pipe\<name>".
  static base::Result<NamedPipeServer, std::uint32_t> create(std::string_view name,
                                                             const PipeInstanceOptions& options);

  NamedPipeServer(NamedPipeServer&&) noexcept;
  NamedPipeServer& operator=(NamedPipeServer&&) noexcept;
  ~NamedPipeServer();

  // ConnectNamedPipe: waits for a client whose open the access list allows (refused opens are
  // answered and dropped). ERROR_PIPE_CONNECTED when a client is already connected,
  // ERROR_SEM_TIMEOUT when the deadline passes first.
  base::Result<void, std::uint32_t> connect(Deadline deadline);

  // Reads at least one byte (up to buffer size). ERROR_BROKEN_PIPE when the client has gone,
  // ERROR_SEM_TIMEOUT at the deadline, ERROR_PIPE_NOT_CONNECTED without a client.
  base::Result<std::size_t, std::uint32_t> read_some(std::span<std::uint8_t> buffer,
                                                     Deadline deadline);
  base::Result<void, std::uint32_t> read_exact(std::span<std::uint8_t> buffer, Deadline deadline);
  base::Result<void, std::uint32_t> write_all(std::span<const std::uint8_t> bytes,
                                              Deadline deadline);

  // DisconnectNamedPipe: drops the client; the instance can connect the next one.
  void disconnect();

  // GetNamedPipeClientProcessId.
  base::Result<std::uint32_t, std::uint32_t> client_process_id() const;
  // The account the client opened the pipe as: the user of the token made from the credentials
  // the kernel took at its connect, the token the access list was checked against. Unlike a look
  // at the client's process it needs no reads of that process, still names the account once the
  // process has ended or changed its user, and never names whoever a reused process id now is.
  base::Result<Sid, std::uint32_t> client_account() const;
  // As PeekNamedPipe's total bytes available: how much the client has written that no read has
  // taken yet.
  base::Result<std::uint32_t, std::uint32_t> bytes_available() const;
  // Whether a read has taken bytes from the connected client: what it sent is under way, with
  // no system call. Safe to ask from another thread than the one reading.
  bool any_bytes_read() const;

  struct Impl;

 private:
  friend struct AsyncPipeAccess;  // the coroutine operations of async_named_pipe.hpp
  friend class PipeArrivals;
  friend std::uint32_t impersonate_named_pipe_client(const NamedPipeServer& pipe);
  explicit NamedPipeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class NamedPipeClient {
 public:
  // CreateFileW on a pipe name: ERROR_FILE_NOT_FOUND when no server serves it, ERROR_PIPE_BUSY
  // when no instance took the open by the deadline, ERROR_ACCESS_DENIED when the server refused
  // the access asked for.
  static base::Result<NamedPipeClient, std::uint32_t> open(std::string_view name,
                                                           std::uint32_t desired_access,
                                                           Deadline deadline);

  NamedPipeClient(NamedPipeClient&&) noexcept = default;
  NamedPipeClient& operator=(NamedPipeClient&&) noexcept = default;
  ~NamedPipeClient() = default;

  base::Result<std::size_t, std::uint32_t> read_some(std::span<std::uint8_t> buffer,
                                                     Deadline deadline);
  base::Result<void, std::uint32_t> read_exact(std::span<std::uint8_t> buffer, Deadline deadline);
  base::Result<void, std::uint32_t> write_all(std::span<const std::uint8_t> bytes,
                                              Deadline deadline);

  // GetNamedPipeServerProcessId. Asked of the connection when first wanted: the server's
  // process was fixed at connect, and most clients never ask.
  std::uint32_t server_process_id() const;
  // GetNamedPipeServerSessionId: the server's session (0, the services' session, outside every
  // login).
  std::uint32_t server_session_id() const { return server_session_; }
  // GetSecurityInfo on the pipe for owner and access list: the owner the creator's descriptor
  // names, else its default owner (LocalSystem for the superuser, else its logon-session SID).
  base::Result<ObjectSecurity, std::uint32_t> security() const;
  // CancelIoEx from another thread: a read or write under way, and every later one, ends with
  // ERROR_BROKEN_PIPE.
  void cancel_io();

 private:
  explicit NamedPipeClient(FileHandle socket) : socket_(std::move(socket)) {}
  // Moves the first of the bytes received ahead into `buffer`; how many bytes.
  std::size_t take_ahead(std::span<std::uint8_t> buffer);
  // Waits for the socket to have bytes when an answer to this client's write is due: it cannot
  // have come yet, so a receive first would only fail.
  base::Result<void, std::uint32_t> wait_for_answer(Deadline deadline);
  FileHandle socket_;
  mutable std::optional<std::uint32_t> server_pid_;
  std::uint32_t server_session_ = 0;
  std::string server_security_;
  // Bytes received before the caller read them: what the server wrote after the open's answer,
  // received with it, and the rest of a receive made for a short read (a reply's length and its
  // body come in one). `ahead_[ahead_at_, ahead_end_)` is still to be read; the storage is the
  // open's and is kept for every later receive.
  std::vector<std::uint8_t> ahead_;
  std::size_t ahead_at_ = 0;
  std::size_t ahead_end_ = 0;
  // A write was made and nothing has been received from the socket since.
  bool answer_due_ = false;
};

// ImpersonateNamedPipeClient: the calling thread takes the connected client's token.
// ERROR_PIPE_NOT_CONNECTED without a client, ERROR_CANNOT_IMPERSONATE before anything has been
// read from it.
std::uint32_t impersonate_named_pipe_client(const NamedPipeServer& pipe);

}  // namespace quorvan::platform
