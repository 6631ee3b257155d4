#include "testing/approved_configuration_fixture.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json/writer.hpp"
#include "v1_data_plane/configuration_store.hpp"

namespace quorvan::testing {

using namespace v1_data_plane;

namespace fs = std::filesystem;

std::string json_string(const std::string& text) {
  std::string out;
  base::json::append_json_string(out, text);
  return out;
}

std::string bytes_json(const Bytes32& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

Signer::Signer() : keys_(std::move(platform::Ed25519KeyPair::generate().value())) {
  authority_.baseline = "0123456789abcdef0123456789abcdef";
  authority_.key_id = "test-key.1";
  authority_.public_key = keys_.public_key();
  authority_.minimum_sequence = 1;
  authority_.maximum_lifetime_seconds = 2'678'400;
  authority_.service_ca_sha256.fill(1);
  authority_.permit_sha256.fill(2);
}

Signer::Signer(const std::array<std::uint8_t, 32>& seed, v1_data_plane::Authority authority)
    : keys_(std::move(platform::Ed25519KeyPair::from_seed(seed).value())),
      authority_(std::move(authority)) {}

std::string Signer::authority_json() const {
  const auto& a = authority_;
  return "{\"baseline\":" + json_string(a.baseline) + ",\"key_id\":" + json_string(a.key_id) +
         ",\"public_key\":" + bytes_json(a.public_key) +
         ",\"minimum_sequence\":" + std::to_string(a.minimum_sequence) +
         ",\"maximum_lifetime_seconds\":" + std::to_string(a.maximum_lifetime_seconds) +
         ",\"service_ca_sha256\":" + bytes_json(a.service_ca_sha256) +
         ",\"permit_sha256\":" + bytes_json(a.permit_sha256) + "}";
}

std::string Signer::payload(const PayloadShape& shape) const {
  std::string games = "[";
  std::string approvals = "[";
  std::string targets = "[";
  for (std::size_t i = 0; i < shape.games.size(); ++i) {
    const auto& g = shape.games[i];
    if (i) {
      games += ",";
      approvals += ",";
      targets += ",";
    }
    std::string executables = "[";
    for (std::size_t j = 0; j < g.executables.size(); ++j) {
      if (j) executables += ",";
      executables += json_string(g.executables[j]);
    }
    executables += "]";
    games += "{\"id\":\"g" + std::to_string(i) + "\",\"slug\":" + json_string(g.slug) +
             ",\"display_name\":\"Game\",\"executables\":" + executables +
             ",\"process_matchers\":" + g.matchers_json + ",\"art\":null}";
    Bytes32 compat{};
    compat.fill(7);
    approvals += "{\"slug\":" + json_string(g.approval_slug.value_or(g.slug)) +
                 ",\"compatibility_sha256\":" +
                 (g.compatibility_json.empty() ? bytes_json(compat) : g.compatibility_json) +
                 ",\"destinations\":" + g.destinations_json + "}";
    char exit_id[33];
    std::snprintf(exit_id, sizeof exit_id, "%032x", static_cast<unsigned>(i + 1));
    targets += "{\"slug\":" + json_string(g.slug) + ",\"exit_relay_id\":\"exit" +
               std::to_string(i) + "\",\"physical_exit\":\"" + exit_id +
               "\",\"source\":\"10.0.0.2\",\"source_binding\":\"" + std::string(64, 'a') +
               "\",\"ingress\":\"8.8.4." + std::to_string(i + 1) +
               ":443\",\"relay_name\":\"relay.example.net\",\"compartment\":1,"
               "\"udp\":{\"route_id\":\"route-" +
               std::to_string(i) + "\",\"exit_relay_id\":\"exit" + std::to_string(i) +
               "\",\"device_id\":\"\"}}";
  }
  games += "]";
  approvals += "]";
  targets += "]";
  std::string service = shape.service_json.empty()
                            ? "{\"version\":1,\"family\":4,\"targets\":" + targets + "}"
                            : shape.service_json;
  std::string baseline = shape.baseline.empty() ? authority_.baseline : shape.baseline;
  return "{\"schema\":" + std::to_string(shape.schema) + ",\"baseline\":" + json_string(baseline) +
         ",\"sequence\":" + std::to_string(shape.sequence) +
         ",\"issued_at\":" + std::to_string(shape.issued_at) +
         ",\"expires_at\":" + std::to_string(shape.expires_at) + ",\"catalogue\":{\"version\":" +
         std::to_string(shape.catalogue_version.value_or(shape.sequence)) +
         ",\"updated_at\":" + std::to_string(shape.updated_at.value_or(shape.issued_at)) +
         ",\"games\":" + games + "},\"service\":" + service +
         ",\"approvals\":" + shape.approvals_json.value_or(approvals) + shape.extra_members + "}";
}

std::string Signer::envelope_signed_over(const std::string& payload, const std::string& message,
                                         const std::string& key_id) const {
  auto signature = keys_.sign(message);
  std::string out = "{\"key_id\":" + json_string(key_id) + ",\"payload\":" + json_string(payload) +
                    ",\"signature\":[";
  for (std::size_t i = 0; i < signature.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(signature[i]);
  }
  return out + "]}";
}

std::string Signer::envelope(const std::string& payload) const {
  std::string message(kConfigurationSignatureDomain);
  message.push_back('\0');
  message += payload;
  return envelope_signed_over(payload, message, authority_.key_id);
}

void install_first_store_state(const fs::path& folder, const std::string& frame) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  Selector first;
  first.epoch = 1;
  first.slot = 0;
  first.digest = platform::sha256(frame);
  const std::string selector = encode_configuration_selector(first).value();
  const std::array<std::string, 4> contents = {frame, "", selector, selector};
  for (std::size_t i = 0; i < 4; ++i) {
    std::ofstream(folder / kConfigurationStoreFiles[i], std::ios::binary | std::ios::trunc)
        << contents[i];
  }
}

}  // namespace quorvan::testing
