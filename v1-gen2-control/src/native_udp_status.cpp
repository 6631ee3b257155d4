#include "v1_gen2_control/native_udp_status.hpp"

namespace quorvan::v1_gen2_control {

base::Result<std::optional<NativeUdpStatusRecord>, IoError> query_native_udp_scope_status(
    const NativeUdpScope&, std::uint64_t) {
  // The driver serves no UDP status records yet.
  return base::fail(IoError{platform::IoErrorKind::unsupported,
                            "native UDP status records not available in this build", std::nullopt});
}

}  // namespace quorvan::v1_gen2_control
