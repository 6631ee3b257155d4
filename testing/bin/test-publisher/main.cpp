// test-publisher: writes a fresh test publisher (its root certificate, its signing certificate
// and both private keys, in PEM form) to FILE, readable by its owner only:
//
//   test-publisher FILE
//
// A build's release step signs every release it writes with the publisher kept there, so that
// the release records, and the digest the build's installer carries, stay the same from one run
// to the next. It belongs to the tests, never to a release.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/fixtures/publisher_signing.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: test-publisher FILE\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path file = argv[1];
  // Valid for as long as a build tree is kept.
  const quorvan::testing::TestPublisher publisher("Quorvan Demo Publisher",
                                                  std::chrono::days(5 * 365));
  const std::string pem = publisher.to_pem();
  const fs::path partial = file.string() + ".partial";
  std::error_code ignored;
  fs::remove(partial, ignored);
  {
    const mode_t previous = ::umask(077);
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    ::umask(previous);
    out.write(pem.data(), static_cast<std::streamsize>(pem.size()));
    if (!out.flush()) {
      std::fprintf(stderr, "test-publisher: cannot write %s\n", partial.c_str());
      return 1;
    }
  }
  std::error_code error;
  fs::rename(partial, file, error);
  if (error) {
    std::fprintf(stderr, "test-publisher: cannot write %s: %s\n", file.c_str(),
                 error.message().c_str());
    return 1;
  }
  return 0;
}
