// sign-game: signs a game's executable as its publisher would, for a road whose client finds the
// game by the publisher its catalogue names:
//
//   sign-game FILE PUBLISHER ROOTS
//
// It makes a fresh test publisher whose signing certificate's common name is PUBLISHER, writes
// the detached signature over FILE's bytes beside it as "FILE.p7s" (DER) and adds the
// publisher's root certificate to the roots file ROOTS (the machine's configured publisher roots),
// which it creates when missing. Exits 0 when both are written, 1 when not, 2 on bad arguments.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/fixtures/publisher_signing.hpp"

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[2]).empty()) {
    std::fprintf(stderr, "usage: sign-game FILE PUBLISHER ROOTS\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path file = argv[1];
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) {
    std::fprintf(stderr, "sign-game: cannot read %s\n", file.c_str());
    return 1;
  }
  const std::string content{std::istreambuf_iterator<char>(in), {}};
  const quorvan::testing::TestPublisher publisher(argv[2]);
  const std::string signature = publisher.sign_detached(content);
  const fs::path signature_file = file.string() + ".p7s";
  std::ofstream(signature_file, std::ios::binary | std::ios::trunc)
      .write(signature.data(), static_cast<std::streamsize>(signature.size()));
  const std::string root = publisher.root_pem();
  std::ofstream roots(argv[3], std::ios::binary | std::ios::app);
  roots.write(root.data(), static_cast<std::streamsize>(root.size()));
  roots.flush();
  std::error_code error;
  const auto written = fs::file_size(signature_file, error);
  if (!roots || error || written != signature.size()) {
    std::fprintf(stderr, "sign-game: cannot write the signature or the roots\n");
    return 1;
  }
  return 0;
}
