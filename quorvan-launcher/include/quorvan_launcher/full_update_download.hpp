#pragma once

// The approved setup program of a full update, downloaded from the product's API host with the
// player's ticket and verified in memory against the values the build carries before anything of
// it is written.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend_client/backend_client.hpp"
#include "base/result.hpp"

namespace quorvan::quorvan_launcher {

inline constexpr std::string_view kFullUpdatePath = "/v1/gen2/full-update/download";
inline constexpr std::string_view kTicketHeader = "x-quorvan-update-ticket";
inline constexpr std::chrono::seconds kFullUpdateDeadline{90};
// The largest setup a full update may carry.
inline constexpr std::uint64_t kMostFullUpdateBytes = 512ull * 1024 * 1024;

// The one setup a build accepts: its exact length (1 byte to 512 MiB) and its SHA-256 in
// lower-case hexadecimal, and the API host it comes from (the roots its certificate must chain
// to included; no proxy is used).
struct ApprovedSetup {
  std::uint64_t length = 0;
  std::string sha256;
  backend_client::Endpoint api;
};

// "full update does not match the approved release" unless `bytes` has the approved length and
// digest.
base::Status verify_approved_release(std::string_view bytes, const ApprovedSetup& approved);

// One POST of the download path with the ticket header, within 90 s for the whole exchange: the
// verified bytes. A refused status (400 to 599) or a failed exchange is the HTTP client's error;
// a declared length other than the approved one "unexpected full update length" before any of
// the body is taken; a body that would grow past it "oversized full update".
base::Result<std::string> download_full_update(std::string_view ticket,
                                               const ApprovedSetup& approved);

}  // namespace quorvan::quorvan_launcher
