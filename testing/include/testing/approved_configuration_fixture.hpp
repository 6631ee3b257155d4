#pragma once

// Approved configurations for tests: a signing key made at test time, an authority for it, and
// payloads built from a small description that each test bends to the case it needs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "testing/temporary_directory.hpp"
#include "v1_data_plane/approved_configuration.hpp"

namespace quorvan::testing {

inline constexpr std::uint64_t kNow = 1'800'000'000;

struct GameShape {
  std::string slug = "alpha";
  std::vector<std::string> executables = {"alpha.exe"};
  std::string matchers_json = "[]";
  std::string destinations_json = R"({"kind":"dynamic_public_ipv4"})";
  std::string compatibility_json;            // empty: 32 bytes of 7
  std::optional<std::string> approval_slug;  // defaults to slug
};

struct PayloadShape {
  std::uint32_t schema = 1;
  std::string baseline;  // empty: the fixture authority's baseline
  std::uint64_t sequence = 5;
  std::optional<std::uint64_t> catalogue_version;  // defaults to sequence
  std::uint64_t issued_at = kNow - 100;
  std::uint64_t expires_at = kNow + 86'400;
  std::optional<std::uint64_t> updated_at;  // defaults to issued_at
  std::vector<GameShape> games = {GameShape{}};
  std::optional<std::string> approvals_json;  // replaces the approvals made from games
  std::string service_json;                   // empty: one IPv4 target per game
  std::string extra_members;                  // appended inside the object, with leading comma
};

// The approved-configuration signing key and a trust anchor for it.
class Signer {
 public:
  Signer();
  // Signs with a kept key for an anchor made with it (a build's own anchor).
  Signer(const std::array<std::uint8_t, 32>& seed, v1_data_plane::Authority authority);
  const v1_data_plane::Authority& authority() const { return authority_; }
  v1_data_plane::Authority& authority() { return authority_; }
  std::string authority_json() const;

  std::string payload(const PayloadShape& shape) const;
  // An envelope over `payload`, signed over the domain text, a zero byte and the payload.
  std::string envelope(const std::string& payload) const;
  std::string envelope(const PayloadShape& shape) const { return envelope(payload(shape)); }
  std::string envelope_signed_over(const std::string& payload, const std::string& message,
                                   const std::string& key_id) const;

 private:
  platform::Ed25519KeyPair keys_;
  v1_data_plane::Authority authority_;
};

std::string json_string(const std::string& text);
std::string bytes_json(const v1_data_plane::Bytes32& bytes);

// The first state of a store as installation leaves it: the frame in data file 0, an empty data
// file 1 and both selectors at epoch 1 on slot 0.
void install_first_store_state(const std::filesystem::path& folder, const std::string& frame);

}  // namespace quorvan::testing
