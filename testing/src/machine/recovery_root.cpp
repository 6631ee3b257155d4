#include "testing/machine/recovery_root.hpp"

#include <sys/stat.h>

#include <fstream>

#include "platform/security/crypto.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/security/tls_identity.hpp"
#include "quorvan_enrollment/installer/installed_release.hpp"
#include "quorvan_enrollment/recovery/recovery_member.hpp"
#include "testing/machine/fresh_machine.hpp"

namespace quorvan::testing {

namespace fs = std::filesystem;
using quorvan_enrollment::Digest32;

std::string digest_array(const Digest32& digest, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ",";
    out += std::to_string(digest[i % 32]);
  }
  return out + "]";
}

void put_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string RecordFields::text() const {
  std::string out = "{\"schema\":" + schema + ",\"members\":[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ",";
    out += "{\"name\":\"" + names[i] + "\"";
    if (i == 1) out += ",\"bytes\":" + bytes + ",\"sha256\":" + sha256 + ",\"signer\":" + signer;
    out += "}";
  }
  return out + "]}";
}

RecoveryRoot::RecoveryRoot() {
  auto folder = quorvan_enrollment::installed_gen2_folder();
  auto leaf_der = platform::read_pem_certificates(publisher.leaf_pem());
  if (::chmod(machine.root().c_str(), 0755) != 0 || !folder.ok() || !leaf_der.ok() ||
      leaf_der->empty()) {
    return;
  }
  gen2 = *folder;
  fs::create_directories(gen2 / "Boundary");
  // The product's folders as its installer made them.
  if (!describe_machine_folders(machine.root()) || !describe_as_product(gen2) ||
      !describe_as_product(gen2 / "Boundary")) {
    return;
  }
  put_file(gen2.parent_path() / "publisher-roots.pem", publisher.root_pem());
  leaf = platform::sha256(leaf_der->front());
  put_program(kRecoveryProgramBytes, publisher.sign_detached_timestamped(kRecoveryProgramBytes));
  const auto names = quorvan_enrollment::release_member_names(2);
  fields.names.assign(names.begin(), names.end());
  fields.bytes = std::to_string(kRecoveryProgramBytes.size());
  fields.sha256 = digest_array(platform::sha256(kRecoveryProgramBytes));
  fields.signer = digest_array(leaf);
  ready = true;
}

fs::path RecoveryRoot::program() const {
  return gen2 / "Boundary" / std::string(quorvan_enrollment::kRecoveryProgramFile);
}

void RecoveryRoot::put_program(const std::string& bytes, const std::string& signature) {
  put_file(program(), bytes);
  put_file(platform::signature_path_of(program()), signature);
  // The installer places the Boundary's files with their folder's descriptor.
  (void)describe_as_product(program());
  (void)describe_as_product(platform::signature_path_of(program()));
}

Digest32 RecoveryRoot::write_record() const {
  const std::string text = fields.text();
  const fs::path record = gen2 / std::string(quorvan_enrollment::kInstallRecordFile);
  put_file(record, text);
  // The installer writes the record with its folder's descriptor.
  (void)describe_as_product(record);
  return platform::sha256(text);
}

}  // namespace quorvan::testing
