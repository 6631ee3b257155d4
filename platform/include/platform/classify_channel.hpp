#pragma once

// The filtering engine's door for programs started with the preload library: it reads each
// connect query, names the asking process by its socket credentials (never by anything the
// query claims) and answers the verdict its decision function gives.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "platform/filter_engine.hpp"

namespace quorvan::platform {

struct ConnectQuery {
  std::uint32_t pid = 0;  // the asking process, from its credentials
  std::uint32_t uid = 0;
  std::uint32_t family = 4;
  std::uint8_t protocol = 6;
  filtering::IpAddress local{};
  std::uint16_t local_port = 0;
  filtering::IpAddress remote{};
  std::uint16_t remote_port = 0;
};

struct ConnectVerdict {
  enum class Kind : std::uint8_t { permit = 0, block = 1, redirect = 2 } kind = Kind::permit;
  filtering::IpAddress address{};
  std::uint16_t port = 0;
};

class ClassifyServer {
 public:
  using Decide = std::function<ConnectVerdict(const ConnectQuery&)>;
  // Serves the door under the machine root on a thread of its own; a Win32 error when the
  // socket cannot be made (ERROR_ALREADY_EXISTS while another server holds it).
  static base::Result<std::unique_ptr<ClassifyServer>, std::uint32_t> serve(Decide decide);
  // Stops and joins the server's thread.
  ~ClassifyServer();
  ClassifyServer(const ClassifyServer&) = delete;
  ClassifyServer& operator=(const ClassifyServer&) = delete;

  struct State;
  explicit ClassifyServer(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvan::platform
