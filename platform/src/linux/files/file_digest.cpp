/*
 * Hashes an open file from its first byte to its end in fixed blocks, so memory use does not grow
 * with the file.
 */
#include "platform/files/file_digest.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quorvan::platform {

base::Result<Sha256Digest, FileError> sha256_of_open_file(const ProtectedFile& file) {
  constexpr std::size_t kBlock = 65'536;
  int fd = file.handle().get();
  // Earlier reads may have moved the descriptor's offset; without this rewind the digest would
  // miss the leading bytes.
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::fail(FileError::Persistence);
  Sha256Stream digest;
  std::vector<std::uint8_t> block(kBlock);
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(FileError::Persistence);
    if (n == 0) break;
    digest.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish();
}

}  // namespace quorvan::platform
