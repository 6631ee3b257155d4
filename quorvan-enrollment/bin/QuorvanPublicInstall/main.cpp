// The installer engine: one operation a run, one JSON report on standard output, and the exit
// code that tells the setup program the class of outcome.

#include <iostream>
#include <string>
#include <vector>

#include "quorvan_enrollment/installer/public_cli.hpp"
#include "quorvan_migration/records/release_data.hpp"

// The SHA-256 of the signed package's "public-install.json" this build installs, given by the
// build; a build without one acts on no installation.
#ifndef QUORVAN_PAYLOAD_MANIFEST_DIGEST
#error "the build names the expected payload manifest digest"
#endif
// The release data the build carries: the earlier builds it may replace (the whole list and the
// second list) and the approved client baselines, each a comma-separated list of digests.
#ifndef QUORVAN_EARLIER_BUILD_DIGESTS
#error "the build names the earlier builds it may replace"
#endif

namespace {

// A list the build wrote wrongly trusts nothing.
std::vector<quorvan::migration::Digest32> digests(std::string_view text) {
  auto decoded = quorvan::migration::decode_digest_list(text);
  return decoded.ok() ? decoded.value() : std::vector<quorvan::migration::Digest32>{};
}

}  // namespace

int main(int argc, char** argv) {
  quorvan::migration::register_release_data({digests(QUORVAN_EARLIER_BUILD_DIGESTS),
                                             digests(QUORVAN_SECOND_EARLIER_BUILD_DIGESTS),
                                             digests(QUORVAN_CLIENT_BASELINE_DIGESTS),
                                             digests(QUORVAN_NAMEABLE_RELEASE_DIGESTS)});
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return quorvan::quorvan_enrollment::run_public_install(arguments, QUORVAN_PAYLOAD_MANIFEST_DIGEST,
                                                         std::cout);
}
