/*
 * Builds the JSON by plain string concatenation: the status text wraps its revision in the general
 * request, which embeds the epoch as an array of decimal numbers.
 */
#pragma once

// Request texts for tests of the request pipe.

#include <cstdint>
#include <string>

#include "v1_client_service/principal_request.hpp"

namespace quorvan::test {

inline std::string epoch_json(const v1_client_service::Bytes16& epoch) {
  std::string out = "[";
  for (std::size_t i = 0; i < epoch.size(); ++i) {
    // The comma goes before every element but the first, so none trails.
    if (i) out += ",";
    out += std::to_string(epoch[i]);
  }
  return out + "]";
}

// `data` is pasted in unquoted and must already be a JSON value; `command` is quoted but not
// escaped.
inline std::string request_json(std::uint64_t id, const v1_client_service::Bytes16& epoch,
                                const std::string& command, const std::string& data) {
  return "{\"request_id\":" + std::to_string(id) + ",\"service_epoch\":" + epoch_json(epoch) +
         ",\"request\":{\"command\":\"" + command + "\",\"data\":" + data + "}}";
}

inline std::string status_json(std::uint64_t id, const v1_client_service::Bytes16& epoch,
                               std::uint64_t revision) {
  return request_json(id, epoch, "status",
                      "{\"selection_revision\":" + std::to_string(revision) + "}");
}

}  // namespace quorvan::test
