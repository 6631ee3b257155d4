// The backend's endpoint permit reply, read and its permit decoded from URL-safe base64 without
// padding: a permit is accepted exactly when it is the canonical encoding of some bytes within
// the text bound, and those bytes encode back to the text the reply carried.

#include <algorithm>
#include <cstdint>
#include <string>

#include "api_types/backend/backend_replies.hpp"
#include "base/hex.hpp"
#include "fuzz_support.hpp"

namespace {

namespace at = quorvan::api_types;
namespace fz = quorvan::fuzz;

// The standard padded alphabet's form of an unpadded URL-safe text.
std::string standard_form(std::string text) {
  for (auto& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

// Whether `text` is the one encoding, by the standard codec, of the bytes it names.
bool canonical(const std::string& text) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return c == '+' || c == '/' || c == '='; })) {
    return false;
  }
  const std::string standard = standard_form(text);
  const auto bytes = quorvan::base::base64_decode(standard);
  return bytes.ok() && quorvan::base::base64_encode(*bytes) == standard;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  const std::string_view body = fz::as_text(data, size);
  const auto reply = at::read_endpoint_permit_reply_json(body);
  const auto decoded = at::decode_endpoint_permit_reply(body);
  if (!reply) {
    fz::require(!decoded.ok(), "a permit was decoded from a reply that does not read");
    return 0;
  }
  const std::string& text = reply->permit;
  // A canonical text is ASCII: its bytes are its characters, which the bound counts.
  const bool within = text.size() <= at::kPermitTextBound;
  if (!decoded) {
    fz::require(!within || !canonical(text), "a canonical permit within its bound was refused",
                text);
    return 0;
  }
  fz::require(within, "a permit over its text bound was decoded", text);
  fz::require(canonical(text), "a permit that is not a canonical encoding was decoded", text);
  const std::string again = quorvan::base::base64_encode(*decoded);
  fz::require(again == standard_form(text), "a decoded permit is not the bytes its text names",
              text);
  return 0;
}
