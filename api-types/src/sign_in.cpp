#include "api_types/backend/sign_in.hpp"

namespace quorvan::api_types {

using base::json::ErrorPaths;
using base::json::ReadRules;

base::Result<LoginResponse, base::json::ReadError> read_login_response_json(std::string_view body) {
  return base::json::read_json<LoginResponse>(body, ErrorPaths::omit, ReadRules::client);
}

base::Result<AccountResponse, base::json::ReadError> read_account_response_json(
    std::string_view body) {
  return base::json::read_json<AccountResponse>(body, ErrorPaths::omit, ReadRules::client);
}

void write_client_login_request(const ClientLoginRequest& request, std::string& out) {
  base::json::append_json(out, request);
}
void write_client_refresh_request(const ClientRefreshRequest& request, std::string& out) {
  base::json::append_json(out, request);
}
void write_device_register_request(const DeviceRegisterRequest& request, std::string& out) {
  base::json::append_json(out, request);
}
void write_session_stop_request(const SessionStopRequest& request, std::string& out) {
  base::json::append_json(out, request);
}

}  // namespace quorvan::api_types
