#pragma once

// An installed payload for tests: the five Boundary members the services and the driver are
// built from (the two programs and the catalogue signed with timestamps, the image and the INF
// listed in the catalogue) and the two trust files after them, the trusted publisher roots, and
// a schema-2 release record naming them, written as "public-install.json" into a payload folder.

#include <array>
#include <filesystem>
#include <string>

#include "quorvan_migration/records/install_records.hpp"
#include "testing/fixtures/publisher_signing.hpp"

namespace quorvan::migration::testing {

class InstallPayloadFixture {
 public:
  InstallPayloadFixture();
  // With the driver image's bytes given (a program, for a driver service that is started), and
  // the recovery program's (a real one, for a service run from a copy of it).
  explicit InstallPayloadFixture(std::string driver_image,
                                 std::string recovery_program = "recovery program");

  // Lays out the roots, the Boundary members and the record; false when anything failed.
  bool write(const std::filesystem::path& payload_folder);
  // Replaces one Boundary member's bytes behind the release's back.
  void overwrite(std::size_t member, const std::string& content) const;

  const InstallRelease& release() const { return release_; }
  const Digest32& record_digest() const { return digest_; }
  const std::string& content(std::size_t member) const { return contents_.at(member); }
  const quorvan::testing::TestPublisher& signer() const { return signer_; }

 private:
  quorvan::testing::TestPublisher signer_{"Quorvan Release Signer"};
  std::array<std::string, 7> contents_;
  InstallRelease release_;
  Digest32 digest_{};
};

// The SHA-256 of a publisher's signing certificate, as a release records a signer.
Digest32 signer_leaf(const quorvan::testing::TestPublisher& publisher);
// The catalogue's line for a member: its SHA-256 in upper-case hexadecimal.
std::string catalogue_tag(std::string_view content);

}  // namespace quorvan::migration::testing
