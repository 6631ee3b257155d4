#include "quorvan_enrollment/enrollment/credential_input.hpp"

#include <algorithm>
#include <string>

#include "platform/security/crypto.hpp"

namespace quorvan::quorvan_enrollment {

namespace {

MigrationError refused() { return MigrationError::plain(MigrationError::Variant::Authorization); }

// Fills `buffer` whole; false at an early end of the stream or a read error.
bool read_exactly(const InputRead& read, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = read(buffer.subspan(filled));
    if (!n.ok() || n.value() == 0) return false;
    filled += n.value();
  }
  return true;
}

}  // namespace

base::Result<InstallAuthorization, MigrationError> read_credential_frame(
    platform::StandardInputKind kind, const InputRead& read) {
  // A file or a console could be replayed or typed into; only what the starting program writes
  // into a pipe is taken.
  if (kind != platform::StandardInputKind::pipe) return base::fail(refused());
  std::uint8_t length_bytes[4] = {};
  if (!read_exactly(read, length_bytes)) return base::fail(refused());
  const std::uint32_t length = std::uint32_t{length_bytes[0]} |
                               std::uint32_t{length_bytes[1]} << 8 |
                               std::uint32_t{length_bytes[2]} << 16 |
                               std::uint32_t{length_bytes[3]} << 24;
  if (length == 0 || length > kCredentialFrameLimit) return base::fail(refused());
  // Held on the heap even when short, so handing it on moves the one buffer and leaves no copy.
  std::string body;
  body.reserve(std::max<std::size_t>(length, 32));
  body.resize(length, '\0');
  const std::span<std::uint8_t> body_bytes(reinterpret_cast<std::uint8_t*>(body.data()),
                                           body.size());
  std::uint8_t after = 0;
  bool whole = read_exactly(read, body_bytes);
  if (whole) {
    // The writer closes its end after the frame: anything more, or a failed read, refuses it.
    auto more = read(std::span<std::uint8_t>(&after, 1));
    whole = more.ok() && more.value() == 0;
  }
  if (!whole) {
    platform::secure_wipe(body_bytes);
    platform::secure_wipe(std::span<std::uint8_t>(&after, 1));
    return base::fail(refused());
  }
  return check_wire_credentials(std::move(body));
}

base::Result<InstallAuthorization, MigrationError> read_credential_record_from_stdin() {
  const platform::StandardInputKind kind = platform::standard_input_kind();
  if (kind != platform::StandardInputKind::pipe) return base::fail(refused());
  platform::StandardInputLock input;
  return read_credential_frame(kind, [&input](std::span<std::uint8_t> buffer) {
    return input.read(buffer);
  });
}

}  // namespace quorvan::quorvan_enrollment
