#pragma once

// The client's sign-in with the backend: the replies of sign-in, renewal and the account request,
// read by the client's reading rules, and the bodies of sign-in, renewal, device registration and
// session stop, written with every key (an absent value as null).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

// Reply of "v1/auth/client-login" and "v1/auth/client-refresh".
struct LoginResponse {
  std::string token;          // sent after "Bearer " in the Authorization header
  std::string refresh_token;  // the saved sign-in
  std::uint64_t expires_in = 0;  // seconds from the moment the reply is handled
};

// Reply of "v1/account"; every other key of the reply is skipped.
struct AccountResponse {
  std::string email;
  bool is_admin = false;
};

// The whole reply body, one value with only white space around it.
base::Result<LoginResponse, base::json::ReadError> read_login_response_json(std::string_view body);
base::Result<AccountResponse, base::json::ReadError> read_account_response_json(
    std::string_view body);

// Body of "v1/auth/client-login". The hashes are null when the device fingerprint or this PC's
// installation key is unavailable.
struct ClientLoginRequest {
  std::string email;
  std::string password;
  std::optional<std::string> device_hash;
  std::optional<std::string> install_key_hash;
};

// Body of "v1/auth/client-refresh".
struct ClientRefreshRequest {
  std::string refresh_token;
  std::optional<std::string> device_hash;
  std::optional<std::string> install_key_hash;
};

// Body of "/v1/device/register".
struct DeviceRegisterRequest {
  std::string public_key;
  std::optional<std::string> device_hash;
  std::optional<std::string> install_key_hash;
};

// Body of "v1/session/stop".
struct SessionStopRequest {
  std::string device_id;
};

// Each appends the compact JSON object to `out`.
void write_client_login_request(const ClientLoginRequest& request, std::string& out);
void write_client_refresh_request(const ClientRefreshRequest& request, std::string& out);
void write_device_register_request(const DeviceRegisterRequest& request, std::string& out);
void write_session_stop_request(const SessionStopRequest& request, std::string& out);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::LoginResponse> {
  using T = api_types::LoginResponse;
  static constexpr std::string_view name = "LoginResponse";
  static constexpr auto fields = std::tuple{
      required("token", &T::token),
      required("refresh_token", &T::refresh_token),
      required("expires_in", &T::expires_in),
  };
};

template <>
struct RecordTraits<api_types::AccountResponse> {
  using T = api_types::AccountResponse;
  static constexpr std::string_view name = "AccountResponse";
  static constexpr auto fields = std::tuple{
      required("email", &T::email),
      required("is_admin", &T::is_admin),
  };
};

template <>
struct RecordTraits<api_types::ClientLoginRequest> {
  using T = api_types::ClientLoginRequest;
  static constexpr std::string_view name = "ClientLoginRequest";
  static constexpr auto fields = std::tuple{
      required("email", &T::email),
      required("password", &T::password),
      optional("device_hash", &T::device_hash),
      optional("install_key_hash", &T::install_key_hash),
  };
};

template <>
struct RecordTraits<api_types::ClientRefreshRequest> {
  using T = api_types::ClientRefreshRequest;
  static constexpr std::string_view name = "ClientRefreshRequest";
  static constexpr auto fields = std::tuple{
      required("refresh_token", &T::refresh_token),
      optional("device_hash", &T::device_hash),
      optional("install_key_hash", &T::install_key_hash),
  };
};

template <>
struct RecordTraits<api_types::DeviceRegisterRequest> {
  using T = api_types::DeviceRegisterRequest;
  static constexpr std::string_view name = "DeviceRegisterRequest";
  static constexpr auto fields = std::tuple{
      required("public_key", &T::public_key),
      optional("device_hash", &T::device_hash),
      optional("install_key_hash", &T::install_key_hash),
  };
};

template <>
struct RecordTraits<api_types::SessionStopRequest> {
  using T = api_types::SessionStopRequest;
  static constexpr std::string_view name = "SessionStopRequest";
  static constexpr auto fields = std::tuple{required("device_id", &T::device_id)};
};

}  // namespace quorvan::base::json
