#pragma once

// Decoding one relay or native record, given as hexadecimal text, with the service's own
// decoders; the wire-probe program's "--binary" mode.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::testing {

struct BinaryOutcome {
  bool known_format = false;  // false: no decoder is registered under that tag
  bool ok = false;
  std::string error_text;
};

// `format` is a four-character tag; `context` a JSON object with what the reader needs
// (QVP1: optional "probe_id"; QVR1: "request_token" and "reply_key" as hex), or empty.
BinaryOutcome decode_binary(std::string_view format, std::string_view hex_input,
                            std::string_view context);

std::vector<std::string_view> known_binary_formats();

// As decode_binary; with `driver_reader` a native record is read with the driver's checks
// (the "--binary-driver" mode), which only native records have.
BinaryOutcome decode_binary_with(bool driver_reader, std::string_view format,
                                 std::string_view hex_input, std::string_view context);

}  // namespace quorvan::testing
