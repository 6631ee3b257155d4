/*
 * Checks two messages of device registration: the backend's reply, from which the device id is
 * taken, and the installation challenge frame. Both go through the same order of size check,
 * strict JSON read and content check, so the parser sees only input of bounded size. Each stage
 * has its own failure text.
 */
#include "api_types/backend/device_registration.hpp"

#include <algorithm>
#include <limits>

#include "api_types/identifier_forms.hpp"
#include "base/try.hpp"

namespace quorvan::api_types {

namespace {

namespace json = base::json;

// Replaces the parser's error by its text, so that callers can pass it on as an ordinary
// base::Result failure.
template <class T>
base::Result<T> read_strictly(std::string_view text) {
  auto read = json::read_json<T>(text, json::ErrorPaths::omit, json::ReadRules::client);
  if (!read) return base::fail(read.error().text());
  return std::move(read).value();
}

// No code point below U+0020 and none from U+007F to U+009F (the latter two bytes in UTF-8,
// C2 80 to C2 9F); the reader has already checked the text is UTF-8.
bool free_of_control_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // For example, U+0085 is C2 85 and is refused, while U+00A0 is C2 A0 and passes.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

base::Status check_device_registration_reply_size(std::size_t collected_bytes) {
  if (collected_bytes > kMostDeviceRegistrationReplyBytes) {
    return base::fail(std::string(kRegisteredDeviceResponseBound));
  }
  return {};
}

base::Result<std::string> read_device_registration_reply(std::string_view body) {
  QUORVAN_TRY(check_device_registration_reply_size(body.size()));
  QUORVAN_TRY_ASSIGN(auto reply, read_strictly<device_registration::Reply>(body));
  // The address is held to its bound and character rule even though only the id is returned, so a
  // bad address refuses the whole reply.
  if (!is_canonical_nonnil_uuid(reply.device_id) ||
      reply.address.size() > kMostDeviceAddressBytes ||
      !free_of_control_characters(reply.address)) {
    return base::fail(std::string(kRegisteredDeviceResponseShape));
  }
  return std::move(reply.device_id);
}

// Needs only the length, so it can be applied before the frame's bytes are at hand.
base::Status check_installation_challenge_length(std::uint32_t length) {
  if (length == 0 || length > kMostInstallationChallengeBytes) {
    return base::fail(std::string(kInstallationChallengeBound));
  }
  return {};
}

base::Result<InstallationChallenge> read_installation_challenge(
    std::span<const std::uint8_t> frame) {
  // Must come before the narrowing cast: a frame of 4,294,967,297 bytes would otherwise become
  // length 1 and pass the bound.
  if (frame.size() > std::numeric_limits<std::uint32_t>::max()) {
    return base::fail(std::string(kInstallationChallengeBound));
  }
  QUORVAN_TRY(check_installation_challenge_length(static_cast<std::uint32_t>(frame.size())));
  const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
  QUORVAN_TRY_ASSIGN(auto challenge, read_strictly<InstallationChallenge>(text));
  // Each of the five identity values must have at least one nonzero byte; a single all-zero one
  // refuses the challenge.
  if (challenge.schema != 1 || all_zero(challenge.installation) ||
      all_zero(challenge.transaction) || all_zero(challenge.candidate) ||
      all_zero(challenge.boot) || all_zero(challenge.nonce)) {
    return base::fail(std::string(kInstallationChallengeIdentity));
  }
  return challenge;
}

}  // namespace quorvan::api_types
