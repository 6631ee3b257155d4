#pragma once

// The account credential record an installer operation takes from standard input: one frame on
// a pipe (a little-endian 32-bit length of 1 to 32,768, that many bytes, then the end of the
// stream), checked as the credential record. Every refusal is Authorization; the bytes read are
// wiped before their buffer is released on every path.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/result.hpp"
#include "platform/io_error.hpp"
#include "platform/processes/standard_input.hpp"
#include "quorvan_enrollment/enrollment/install_authorization.hpp"

namespace quorvan::quorvan_enrollment {

inline constexpr std::size_t kCredentialFrameLimit = 32768;

using InputRead =
    std::function<base::Result<std::size_t, platform::IoError>(std::span<std::uint8_t>)>;

// The frame read through `read` from an input of kind `kind` (only a pipe is read at all).
base::Result<InstallAuthorization, MigrationError> read_credential_frame(
    platform::StandardInputKind kind, const InputRead& read);

// The frame on this process's standard input, held exclusively while it is read.
base::Result<InstallAuthorization, MigrationError> read_credential_record_from_stdin();

}  // namespace quorvan::quorvan_enrollment
