// PEM text the programs are given (a backend's or a publisher's roots, an issued chain), a
// downloaded setup's detached signature checked against configured roots, and a stored generic
// credential entry, which another account could have left in its place.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "client_core/settings/credentials.hpp"
#include "fuzz_support.hpp"
#include "platform/security/credential_store.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/security/signature_inspection.hpp"
#include "platform/security/tls_identity.hpp"

namespace {

namespace fs = std::filesystem;
namespace pf = quorvan::platform;
using quorvan::fuzz::require;

void put(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The input's parts, cut at its first two NUL bytes.
struct Parts {
  std::string_view first, second, third;
};
Parts parts_of(std::string_view text) {
  Parts p;
  const auto a = text.find('\0');
  p.first = text.substr(0, a);
  if (a == std::string_view::npos) return p;
  const auto rest = text.substr(a + 1);
  const auto b = rest.find('\0');
  p.second = rest.substr(0, b);
  if (b != std::string_view::npos) p.third = rest.substr(b + 1);
  return p;
}

// A file, its detached signature beside it and the roots: the inspection never fails on what
// the signature holds, it reports a verify status.
void inspect(const Parts& p) {
  const fs::path folder = quorvan::fuzz::scratch_folder() / "signed";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path file = folder / "setup.exe";
  put(file, p.first);
  put(pf::signature_path_of(file), p.second);
  const fs::path roots = quorvan::fuzz::scratch_folder() / "roots.pem";
  put(roots, p.third);
  auto dir = pf::ProtectedDirectory::open(folder);
  require(dir.ok(), "scratch folder does not open");
  auto opened = dir->open_file("setup.exe", false);
  require(opened.ok(), "signed file does not open");
  auto inspected = pf::inspect_file_authenticode_with_roots(*opened, roots);
  if (inspected.ok() && inspected->verify_status == 0) {
    require(inspected->signer_present, "a signature verified without a signer");
  }
}

// The entry's bytes as stored: opening them is refused or gives a secret, never more than they
// held.
void read_entry(std::string_view stored) {
  static const bool rooted = [] {
    const fs::path root = quorvan::fuzz::scratch_folder() / "machine";
    fs::create_directories(root);
    ::setenv(pf::kMachineRootVariable, root.c_str(), 1);
    return quorvan::client_core::write_credential("fuzz", "seed").ok();
  }();
  require(rooted, "credential store does not take an entry");
  const fs::path folder = *pf::user_profile_dir() / "Credentials";
  for (const auto& entry : fs::directory_iterator(folder)) put(entry.path(), stored);
  // The client's entry is the store's generic entry under its one user name.
  auto secret = quorvan::client_core::read_credential("fuzz");
  auto generic = pf::read_generic_credential("fuzz", quorvan::client_core::kCredentialUser);
  require(secret.ok() == generic.ok(), "the client and the store read one entry differently");
  if (secret.ok() && secret->has_value()) {
    require((*secret)->size() <= stored.size(), "credential secret longer than its entry");
    require(generic->has_value() && **generic == **secret, "one entry, two secrets");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [index, text] = quorvan::fuzz::pick(quorvan::fuzz::as_text(data, size), 5);
  switch (index) {
    case 0: {
      const quorvan::fuzz::AllocationBound bound(size);
      auto sections = pf::read_pem_sections(text);
      if (sections.ok()) {
        for (const auto& s : *sections) require(s.der.size() <= text.size(), "PEM section grew");
      }
      break;
    }
    case 1: {
      const quorvan::fuzz::AllocationBound bound(size);
      auto certificates = pf::read_pem_certificates(text);
      auto sections = pf::read_pem_sections(text);
      // Certificates are some of the sections.
      if (certificates.ok() && sections.ok()) {
        require(certificates->size() <= sections->size(), "more certificates than sections");
      }
      break;
    }
    case 2: {
      const quorvan::fuzz::AllocationBound bound(size);
      const std::size_t most = text.empty() ? 1 : static_cast<unsigned char>(text.front()) % 4 + 1;
      auto certificates = pf::parse_certificate_pem(text, most);
      if (certificates.ok()) {
        require(!certificates->empty() && certificates->size() <= most,
                "certificate count outside its bound");
      }
      break;
    }
    case 3:
      inspect(parts_of(text));
      break;
    default:
      read_entry(text);
      break;
  }
  return 0;
}
