/*
 * Builds JSON text from nested fragments and reads a text as a record along two paths. The claims
 * go inside a ticket and the ticket inside an offer, so a change to the claims reaches both. The
 * other fragments stand alone.
 */
#pragma once

// Small well-formed pieces of local command bodies that the reader tests build on.

#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace quorvan::api_types::testing {

inline constexpr std::string_view kClaims =
    R"({"version":2,"session_id":"s-1","account_id":"acct","device_id":"dev",)"
    R"("session_group":"grp-1","executable_basenames":["game.exe"],"matchers_sha256":"ab",)"
    R"("game_slug":"demo","logical_route":"lr-1","path":["r1","r2"],)"
    R"("issued_at":1700000000,"expires_at":1700000600})";

inline std::string ticket() {
  return R"({"claims":)" + std::string(kClaims) + R"(,"mac":"cd"})";
}

// `tail` lands just before the closing brace, so it must be empty or start with a comma, as in
// `,"x":1`.
inline std::string offer(std::string_view tail = {}) {
  return R"({"ticket":)" + ticket() +
         R"(,"ingress_address":"203.0.113.5:443","ingress_tls_name":"relay.example")" +
         std::string(tail) + "}";
}

inline constexpr std::string_view kGame =
    R"({"slug":"demo","display_name":"Demo","process_matchers":[{"executable":"game.exe"}]})";

inline constexpr std::string_view kRouting =
    R"({"route_set_id":"rs-1","candidates":[["fra","lr-1",20,["r1","r2"],"r2"]],)"
    R"("links":[["fra","ams",7.5]]})";

// Reads `text` as T from the text and from its buffered value; both must agree.
template <class T>
struct BothPaths {
  base::Result<T, base::json::ReadError> text;
  base::Result<T, base::json::ReadError> buffered;
};

template <class T>
BothPaths<T> read_both(std::string_view text) {
  auto value = base::json::read_json<base::json::Value>(text);
  auto from_text = base::json::read_json<T>(text);
  // Text that does not parse as a Value leaves nothing to buffer, so that parse error becomes the
  // buffered outcome. Comparing the two is left to the caller.
  if (!value) return {std::move(from_text), base::fail(value.error())};
  return {std::move(from_text), base::json::read_buffered<T>(*value)};
}

}  // namespace quorvan::api_types::testing
