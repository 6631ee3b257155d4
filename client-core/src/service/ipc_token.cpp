#include "client_core/service/ipc_token.hpp"

#include "platform/ipc_token.hpp"

namespace quorvan::client_core {

base::Result<std::string> discover_ipc_token() {
  auto token = platform::load_ipc_token(platform::process_ipc_token_environment());
  if (!token.ok()) return base::fail(token.error().display());
  return std::move(token.value());
}

}  // namespace quorvan::client_core
