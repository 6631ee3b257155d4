#pragma once

// Decoding one native request or reply record of the driver's device, given as bytes: with the
// route service's reader (the checks it runs on what the driver answers, and on the endpoint
// binding records) or with the driver's (the shape checks it runs on what the service sends).
// The wire-probe program's "--binary" and "--binary-driver" modes for four-character tags.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/wire/wire_binary.hpp"

namespace quorvan::testing {

enum class NativeReader { service, driver };

// `context` is a JSON object with what the check needs, named as the records name it
// ("request_id", and "nonce", "challenge" or "session" as hex for the replies that echo one;
// "driver" and "service" as hex and "cursor" for the admission answers).
BinaryOutcome decode_native(NativeReader reader, std::string_view tag,
                            const std::vector<std::uint8_t>& bytes, std::string_view context);

std::vector<std::string_view> known_native_formats(NativeReader reader);

}  // namespace quorvan::testing
