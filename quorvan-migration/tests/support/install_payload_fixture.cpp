/*
 * Builds a release in memory and writes it to disk so that contents, sizes, digests, signatures
 * and record agree. The constructor fixes the contents, derives the release members from them and
 * hashes the record; write then lays out the publisher roots, the folders, the members with their
 * detached signatures and, last, the record. contents_ and the first release members share one
 * index, which overwrite also takes. overwrite leaves the record and the signature as they were,
 * so it belongs after write, which would put the original bytes back.
 */
#include "support/install_payload_fixture.hpp"

#include <fstream>

#include "base/json/record.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/security/tls_identity.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "testing/machine/fresh_machine.hpp"

namespace quorvan::migration::testing {
namespace {

// The error from creating the folders is dropped because a missing folder makes the stream fail to
// open, and the stream's state is what is returned. An existing file is truncated.
bool write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

// A Boundary file or the install record, described as the installer places it.
bool write_boundary_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_file(path, bytes) && quorvan::testing::describe_as_product(path);
}

Digest32 filled(std::uint8_t value) {
  Digest32 d;
  d.fill(value);
  return d;
}

}  // namespace

// The first certificate in the PEM is taken as the leaf and hashed in its DER form. If none can be
// read, the result is an all-zero digest, not a failure.
Digest32 signer_leaf(const quorvan::testing::TestPublisher& publisher) {
  auto der = platform::read_pem_certificates(publisher.leaf_pem());
  return der.ok() && !der->empty() ? platform::sha256(der->front()) : Digest32{};
}

// Each byte gives its high half first, so 0xA5 becomes "A5" and a whole digest becomes 64
// characters.
std::string catalogue_tag(std::string_view content) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string tag;
  for (std::uint8_t b : platform::sha256(content)) {
    tag += kHex[b >> 4];
    tag += kHex[b & 15];
  }
  return tag;
}

InstallPayloadFixture::InstallPayloadFixture() : InstallPayloadFixture("driver image bytes") {}

InstallPayloadFixture::InstallPayloadFixture(std::string driver_image,
                                             std::string recovery_program) {
  const std::string inf = "[Version]\nSignature=\"$WINDOWS NT$\"\n";
  // The catalogue lists the hash of the driver image, so it has to be signed before the image is
  // moved into contents_ below.
  std::string catalogue =
      signer_.sign_catalog(catalogue_tag(driver_image) + "\n" + catalogue_tag(inf) + "\n", true);
  // The order must follow release_member_names(2), because the loop below pairs names and contents
  // by index.
  contents_ = {"route service program", std::move(recovery_program), std::move(driver_image), inf,
               std::move(catalogue),    "service CA certificate",    "permit public key"};
  release_.schema = 2;
  release_.client_version = "1.4.0";
  release_.authority.baseline = "baseline-1";
  release_.authority.key_id = "key-1";
  release_.authority.public_key = filled(1);
  release_.authority.minimum_sequence = 1;
  release_.authority.maximum_lifetime_seconds = 86'400;
  release_.authority.service_ca_sha256 = filled(2);
  release_.authority.permit_sha256 = filled(3);
  const auto names = release_member_names(2);
  // Indexed like names: members 0, 1, 4, 9, 10 and 11 record a signer.
  const bool signed_member[] = {true,  true,  false, false, true, false,
                                false, false, false, true,  true, true};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Members past the seven contents keep the size 100 and a digest of one repeated byte, 0x47
    // for index 7. They appear in the record, but write lays down no file for them.
    Member m{std::string(names[i]), 100, filled(static_cast<std::uint8_t>(0x40 + i)), {}};
    if (i < contents_.size()) {
      m.bytes = contents_[i].size();
      m.sha256 = platform::sha256(contents_[i]);
    }
    if (signed_member[i]) m.signer = signer_leaf(signer_);
    release_.members.push_back(m);
  }
  // Taken only once every member is in, since any later change to release_ would alter the JSON
  // and make write fail.
  digest_ = platform::sha256(base::json::write_json(release_));
}

bool InstallPayloadFixture::write(const std::filesystem::path& payload_folder) {
  auto roots = platform::publisher_roots_path();
  auto boundary = gen2_boundary_dir();
  if (!roots.ok() || !boundary.ok() || !write_file(roots.value(), signer_.root_pem())) {
    return false;
  }
  // The machine's folders as Windows keeps them, and the product's as its installer makes them.
  auto machine = platform::machine_root();
  std::error_code ec;
  // The folders are created before they are described, and ec is tested first below so that a
  // failed creation ends the write.
  std::filesystem::create_directories(boundary.value(), ec);
  if (ec || !machine.ok() || !quorvan::testing::describe_machine_folders(machine.value()) ||
      !quorvan::testing::describe_as_product(boundary.value().parent_path()) ||
      !quorvan::testing::describe_as_product(boundary.value())) {
    return false;
  }
  for (std::size_t m = 0; m < contents_.size(); ++m) {
    const auto path = boundary.value() / release_.members[m].name;
    if (!write_boundary_file(path, contents_[m])) return false;
    // The signature lies beside its member under the full file name, so a.exe would get a.exe.p7s.
    if (release_.members[m].signer &&
        !write_boundary_file(path.string() + ".p7s",
                             signer_.sign_detached_timestamped(contents_[m]))) {
      return false;
    }
  }
  const std::string record = base::json::write_json(release_);
  // The record is written only if it still hashes to the digest that record_digest() hands out.
  return platform::sha256(record) == digest_ &&
         write_boundary_file(payload_folder / kInstallRecordName, record);
}

void InstallPayloadFixture::overwrite(std::size_t member, const std::string& content) const {
  auto boundary = gen2_boundary_dir();
  if (boundary.ok()) write_file(boundary.value() / release_.members[member].name, content);
}

}  // namespace quorvan::migration::testing
