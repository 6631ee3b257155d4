#pragma once

// The driver channel fails with the system's one I/O error.

#include "platform/io_error.hpp"

namespace quorvan::v1_gen2_control {

using IoError = platform::IoError;
using IoErrorKind = platform::IoErrorKind;

}  // namespace quorvan::v1_gen2_control
