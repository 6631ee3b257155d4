#pragma once

// The client's reading of an application's Gen2 state. The route service writes one object with
// the tag first and every field, and reads it back strictly; the client accepts the other forms
// a reader of this enum meets: the tag anywhere, the array form, a left-out UDP guard (unknown,
// unprotected) and the guard as a one-key map, and ignores what stands beside an "unavailable"
// tag.

#include <string_view>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

// One JSON text holding the state, read by the client's rules.
base::Result<V1Gen2ApplicationState, base::json::ReadError> read_v1_gen2_application_state(
    std::string_view text);

// The same over a value already buffered.
base::json::ReadStatus read_v1_gen2_application_state(const base::json::TapeValue& value,
                                                      V1Gen2ApplicationState& out);

}  // namespace quorvan::api_types
