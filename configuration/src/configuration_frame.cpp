#include "v1_data_plane/configuration_frame.hpp"

#include <limits>

#include "base/little_endian.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::v1_data_plane {
namespace {

using base::fail;

constexpr std::uint64_t kFutureAllowance = 300;

}  // namespace

bool configuration_is_current(const Configuration& configuration, std::uint64_t now) {
  const std::uint64_t latest_issue =
      now > std::numeric_limits<std::uint64_t>::max() - kFutureAllowance
          ? std::numeric_limits<std::uint64_t>::max()
          : now + kFutureAllowance;
  return configuration.issued_at <= latest_issue && now < configuration.expires_at;
}

base::Result<std::string> encode_configuration_frame(std::string_view envelope,
                                                     const Authority& authority,
                                                     std::uint64_t now) {
  auto verified = verify_approved_configuration(envelope, authority);
  if (!verified) return fail(verified.error());
  if (!configuration_is_current(verified->configuration, now)) {
    return fail("configuration expired/future");
  }
  if (envelope.empty() || envelope.size() > kEnvelopeLimit)
    return fail("configuration frame bound");
  std::string frame(kConfigurationFrameMagic);
  frame.reserve(envelope.size() + 44);
  const auto length = static_cast<std::uint32_t>(envelope.size());
  base::append_le<std::uint32_t>(frame, length);
  frame.append(envelope);
  const auto digest = platform::sha256(envelope);
  frame.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return frame;
}

base::Result<ConfigurationHistory> decode_configuration_history(std::string_view frame,
                                                                const Authority& authority) {
  if (frame.size() < kConfigurationFrameMagic.size() || frame.size() > kHistoryFrameLimit ||
      frame.substr(0, kConfigurationFrameMagic.size()) != kConfigurationFrameMagic) {
    return fail("configuration history header/bound");
  }
  std::optional<VerifiedConfiguration> latest;
  std::uint64_t count = 0;
  std::size_t at = kConfigurationFrameMagic.size();
  while (at < frame.size()) {
    const std::size_t left = frame.size() - at;
    if (left < 4) return fail("configuration history torn length");
    const std::uint32_t length = base::load_le<std::uint32_t>(frame.data() + at);
    if (length == 0 || length > kEnvelopeLimit || left < std::size_t{length} + 36) {
      return fail("configuration history torn record");
    }
    const std::string_view envelope = frame.substr(at + 4, length);
    const std::string_view stored = frame.substr(at + 4 + length, 32);
    const auto digest = platform::sha256(envelope);
    if (stored != std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) {
      return fail("configuration history digest");
    }
    auto verified = verify_approved_configuration(envelope, authority);
    if (!verified) return fail(verified.error());
    if (latest && verified->configuration.sequence <= latest->configuration.sequence) {
      return fail("configuration history replay");
    }
    latest = std::move(*verified);
    if (++count > kHistoryRecordLimit) return fail("configuration history capacity");
    at += std::size_t{length} + 36;
  }
  if (!latest) return fail("configuration history missing genesis");
  return ConfigurationHistory{std::move(*latest), count};
}

base::Result<VerifiedConfiguration> accept_approved_configuration(
    std::string_view envelope, const Authority& authority, std::uint64_t now,
    const VerifiedConfiguration* current) {
  auto verified = verify_approved_configuration(envelope, authority);
  if (!verified) return fail(verified.error());
  if (!configuration_is_current(verified->configuration, now)) {
    return fail("configuration expired/future");
  }
  if (current != nullptr && verified->configuration.sequence <= current->configuration.sequence) {
    return fail("configuration rollback/replay/equivocation");
  }
  return verified;
}

}  // namespace quorvan::v1_data_plane
