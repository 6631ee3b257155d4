#include "driver/boot_witness.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/little_endian.hpp"
#include "platform/crypto.hpp"

namespace quorvan::driver {

namespace {
platform::Sha256Digest witness_digest(ByteView head) {
  return platform::sha256_with_domain(
      kBootWitnessDomain, std::string_view(reinterpret_cast<const char*>(head.data()), 24));
}
}  // namespace

Bytes encode_boot_witness(const Id16& boot_identity) {
  Bytes out(kBootWitnessBytes, 0);
  std::memcpy(out.data(), "QVPB", 4);
  base::store_le<std::uint32_t>(out.data() + 4, 1);
  std::copy(boot_identity.begin(), boot_identity.end(), out.begin() + 8);
  const auto digest = witness_digest(ByteView(out.data(), 24));
  std::copy(digest.begin(), digest.end(), out.begin() + 24);
  return out;
}

std::optional<Id16> read_boot_witness(ByteView value) {
  if (value.size() != kBootWitnessBytes) return std::nullopt;
  if (std::memcmp(value.data(), "QVPB", 4) != 0) return std::nullopt;
  if (base::load_le<std::uint32_t>(value.data() + 4) != 1) return std::nullopt;
  Id16 identity{};
  std::copy(value.begin() + 8, value.begin() + 24, identity.begin());
  if (std::all_of(identity.begin(), identity.end(), [](auto b) { return b == 0; })) {
    return std::nullopt;
  }
  const auto digest = witness_digest(value.first(24));
  if (!std::equal(digest.begin(), digest.end(), value.begin() + 24)) return std::nullopt;
  return identity;
}

}  // namespace quorvan::driver
