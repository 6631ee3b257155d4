/*
 * Reads the publisher name from an executable's signature and passes it on only if its length is
 * within bounds.
 */
#include "client_core/games/executable_publisher.hpp"

#include "platform/files/file_signature.hpp"
#include "platform/utf16.hpp"

namespace quorvan::client_core {

// The limit counts UTF-16 units, not bytes: a character outside the basic plane takes 2 units.
// Names that are empty, too long or not convertible share one error code.
base::Result<std::string, std::uint32_t> bounded_publisher_name(std::string name) {
  const auto units = platform::utf16_from_utf8(name);
  if (!units || units->empty() || units->size() > kMaxPublisherUnits) {
    return base::fail(kPublisherNotFound);
  }
  return name;
}

base::Result<std::string, std::uint32_t> read_authenticode_publisher(
    const std::filesystem::path& file) {
  auto signer = platform::read_file_publisher(file);
  if (!signer) return base::fail(signer.error().code);
  return bounded_publisher_name(std::move(*signer));
}

base::Result<std::string, std::uint32_t> read_authenticode_publisher_as(
    const std::filesystem::path& file, const TrustSubjectType& subject) {
  // Another subject type is refused before the file is read.
  if (subject != kPeImageSubject) return base::fail(kSubjectFormUnknown);
  return read_authenticode_publisher(file);
}

}  // namespace quorvan::client_core
