/*
 * Builds and signs the 640-byte permits used by tests. good_permit_fields and good_endpoint_record
 * supply valid starting values, permit_bytes lays the fields out at fixed offsets, and
 * PermitSigner fills the last 64 bytes with an Ed25519 signature over a context string and the
 * first 576 bytes. A caller can change the fields before sign, or change the laid-out bytes and
 * pass them to sign_bytes.
 */
#include "testing/rigs/gen2_permits.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include "base/big_endian.hpp"
#include "v1_gen2_tcp/relay_permit.hpp"

namespace quorvan::testing {

namespace {

// Byte i is seed + i, wrapping at 256: seeded<4>(254) gives 254, 255, 0, 1. Two different seeds
// differ at every position, so same-sized fields filled from different seeds never compare equal.
template <std::size_t N>
std::array<std::uint8_t, N> seeded(std::uint8_t seed) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}

platform::Ed25519KeyPair fresh_key() {
  auto key = platform::Ed25519KeyPair::generate();
  if (!key) throw std::runtime_error("permit signing key: " + key.error().message);
  return std::move(key).value();
}

// The same seed yields the same key pair on every run, unlike fresh_key; both throw with the
// platform's message when no key can be made.
platform::Ed25519KeyPair kept_key(const std::array<std::uint8_t, 32>& seed) {
  auto key = platform::Ed25519KeyPair::from_seed(seed);
  if (!key) throw std::runtime_error("permit signing key: " + key.error().message);
  return std::move(key).value();
}

}  // namespace

// Every value is fixed, and each seeded field has a seed of its own, so a test that finds two
// fields swapped sees a mismatch.
driver::Epb1 good_endpoint_record() {
  driver::Epb1 b;
  b.authority = 2;
  b.family = 4;
  b.driver = seeded<16>(1);
  b.service = seeded<16>(2);
  b.app = seeded<32>(3);
  b.descriptor = seeded<32>(4);
  b.account = seeded<16>(5);
  b.account_session = seeded<16>(6);
  b.scope = 11;
  b.policy = 12;
  b.policy_value_2 = 13;
  b.listener = 14;
  b.policy_value_4 = 15;
  b.policy_value_5 = 16;
  b.flow = 17;
  b.receipt = 18;
  b.source_address = driver::Address{127, 0, 0, 1};
  b.destination_address = driver::Address{8, 8, 8, 8};
  b.source_port = 50000;
  b.destination_port = 27015;
  b.compartment = 1;
  b.redemption_value_a = seeded<16>(20);
  b.redemption_value_b = seeded<16>(21);
  b.redemption_value_c = seeded<16>(22);
  b.candidate_digest = seeded<32>(30);
  b.target_key = seeded<16>(23);
  b.target_address = driver::Address{1, 1, 1, 1};
  b.lease_until = 99;
  b.candidate_nonce = seeded<16>(40);
  b.target_binding = seeded<32>(24);
  b.session_value = 25;
  return b;
}

std::uint64_t wall_unix_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Issue time is read from the wall clock, so two calls can differ; a window of 5000 expires five
// seconds after issue, and 0 makes both times equal. Fields not set here keep the defaults of
// PermitFields.
PermitFields good_permit_fields(std::uint64_t window_ms) {
  PermitFields fields;
  fields.service_certificate = seeded<32>(60);
  fields.exit_certificate = seeded<32>(90);
  fields.exit_incarnation = seeded<16>(120);
  fields.issued_unix_ms = wall_unix_ms();
  fields.expires_unix_ms = fields.issued_unix_ms + window_ms;
  return fields;
}

std::vector<std::uint8_t> permit_bytes(const PermitFields& fields) {
  // The buffer starts zeroed, so the signature area from 576 on stays zero until sign_bytes fills
  // it.
  std::vector<std::uint8_t> out(640);
  const auto record = driver::encode(fields.endpoint);
  std::copy(record.begin(), record.end(), out.begin());
  std::copy(fields.service_certificate.begin(), fields.service_certificate.end(), out.begin() + 448);
  std::copy(fields.exit_certificate.begin(), fields.exit_certificate.end(), out.begin() + 480);
  std::copy(fields.exit_incarnation.begin(), fields.exit_incarnation.end(), out.begin() + 512);
  base::store_be<std::uint64_t>(out.data() + 528, fields.issued_unix_ms);
  base::store_be<std::uint64_t>(out.data() + 536, fields.expires_unix_ms);
  base::store_be<std::uint64_t>(out.data() + 544, fields.sequence);
  // All 16 octets are copied even for an IPv4 address, which keeps the port at 568; byte 570 tells
  // a reader which family applies.
  std::copy(fields.ingress.ip.octets.begin(), fields.ingress.ip.octets.end(), out.begin() + 552);
  base::store_be<std::uint16_t>(out.data() + 568, fields.ingress.port);
  out[570] = fields.ingress.ip.v6 ? 6 : 4;
  std::copy(fields.reserved.begin(), fields.reserved.end(), out.begin() + 571);
  return out;
}

PermitSigner::PermitSigner() : key_(fresh_key()) {}
PermitSigner::PermitSigner(const std::array<std::uint8_t, 32>& seed) : key_(kept_key(seed)) {}

std::vector<std::uint8_t> PermitSigner::sign(const PermitFields& fields) const {
  return sign_bytes(permit_bytes(fields));
}

// Works on its own copy and signs whatever content it is given, so bytes altered after
// permit_bytes still get a matching signature. The input must hold at least 640 bytes.
std::vector<std::uint8_t> PermitSigner::sign_bytes(std::vector<std::uint8_t> bytes) const {
  const auto context = v1_gen2_tcp::permit_context();
  std::string message(context.begin(), context.end());
  // Bytes from 576 on are not part of the message, so signing an already signed permit again
  // simply replaces its signature.
  message.append(bytes.begin(), bytes.begin() + 576);
  const auto signature = key_.sign(message);
  std::copy(signature.begin(), signature.end(), bytes.begin() + 576);
  return bytes;
}

}  // namespace quorvan::testing
