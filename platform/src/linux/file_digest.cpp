/*
 * Computes the SHA-256 of a file through its already open handle, reading blocks of 64 KiB so that
 * memory use does not grow with the file. Every failure is reported as
 * MigrationError::Persistence. The handle's offset is moved and is left at the end of the file
 * after success.
 */
#include "platform/file_digest.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace quorvan::platform {

namespace {
struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
}  // namespace

base::Result<Sha256Digest, MigrationError> sha256_of_open_file(const ProtectedFile& file) {
  constexpr std::size_t kBlock = 65'536;
  int fd = file.handle().get();
  // Starts from the first byte wherever earlier reads left the offset; otherwise the digest would
  // cover only the tail.
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::fail(MigrationError::Persistence);
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::fail(MigrationError::Persistence);
  }
  std::vector<unsigned char> block(kBlock);
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(MigrationError::Persistence);
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) != 1) {
      return base::fail(MigrationError::Persistence);
    }
  }
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    return base::fail(MigrationError::Persistence);
  }
  return out;
}

}  // namespace quorvan::platform
