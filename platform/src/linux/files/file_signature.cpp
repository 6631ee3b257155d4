/*
 * Checks a detached CMS signature, kept in a file beside the signed one, against the bytes of an
 * open descriptor and a PEM set of root certificates, and returns a name from the first signer's
 * certificate. The path-based entry opens the file and passes the handle down, the next derives
 * the signature and root paths, and the last does the verification. Failures leave as a code with
 * a fixed text. OpenSSL objects sit in unique_ptr aliases, and the error queue is cleared so that
 * a leftover entry is not taken for a later result.
 */
#include "platform/files/file_signature.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "platform/files/machine_root.hpp"

namespace quorvan::platform {

namespace fs = std::filesystem;

namespace {

// The free function is a template argument, so the deleter carries no state and a smart pointer
// needs nothing but the raw pointer to be built.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using CertStackPtr =
    std::unique_ptr<STACK_OF(X509), Deleter<[](STACK_OF(X509) * s) { sk_X509_free(s); }>>;

// Codes without a case of their own are replaced, not passed on: they come out as
// kTrustReadFailure with its text.
SignatureFailure failure(std::uint32_t code) {
  switch (code) {
    case kTrustNoSignature:
      return {code, "No signature was present in the subject."};
    case kTrustBadDigest:
      return {code, "The digital signature of the object did not verify."};
    case kTrustUntrustedRoot:
      return {code,
              "A certificate chain processed, but terminated in a root certificate which is not "
              "trusted by the trust provider."};
    default:
      return {kTrustReadFailure, "The system cannot read from the specified device."};
  }
}

// An empty file yields an empty string, not nullopt, so a caller to whom emptiness matters has to
// test for it.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

StorePtr load_roots(const std::string& pem) {
  StorePtr store(X509_STORE_new());
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!store || !bio) return nullptr;
  int count = 0;
  // The loop ends at the first read that gives no certificate, which includes the normal end of
  // the data.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so the local one is released whether or not the add
    // succeeded.
    X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
    ++count;
  }
  // Running out of PEM blocks leaves an error queued even on success.
  ERR_clear_error();
  if (count == 0) return nullptr;
  // CMS verification otherwise asks for the S/MIME signing purpose, which would turn down
  // certificates issued for other uses.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

// Prefers the common name and falls back to the organization; a subject with neither gives an
// empty string.
std::string display_name(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  for (int nid : {NID_commonName, NID_organizationName}) {
    const int at = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (at < 0) continue;
    unsigned char* utf8 = nullptr;
    const int len =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (len < 0) continue;
    // The length is passed explicitly, so a zero byte inside the name does not cut it short.
    std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    return name;
  }
  return {};
}

CMS_ContentInfo* read_pem_cms(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) return nullptr;
  // Decoding advances the pointer it is given, so a copy is used and data still points at the
  // block to free.
  const unsigned char* cursor = data;
  CMS_ContentInfo* cms = std::string_view(name) == "CMS" || std::string_view(name) == "PKCS7"
                             ? d2i_CMS_ContentInfo(nullptr, &cursor, length)
                             : nullptr;
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return cms;
}

}  // namespace

// The suffix is appended, not swapped for the extension: setup.exe gives setup.exe.p7s.
fs::path signature_path_of(const fs::path& file) {
  fs::path signature = file;
  signature += ".p7s";
  return signature;
}

base::Result<fs::path, SignatureFailure> publisher_roots_path() {
  auto root = machine_root();
  if (!root) return base::fail(failure(kTrustUntrustedRoot));
  return *root / "ProgramData" / "Quorvan" / "publisher-roots.pem";
}

// Uses the handle's own file offset: it is rewound first and moved by the digest, so a caller
// reading from the handle afterwards must seek again. Content that cannot seek, such as a pipe,
// ends in kTrustReadFailure.
base::Result<std::string, SignatureFailure> read_signed_publisher(const FileHandle& content,
                                                                  const fs::path& signature,
                                                                  const fs::path& roots_pem) {
  const int content_fd = content.get();
  auto signature_bytes = read_whole(signature);
  if (!signature_bytes || signature_bytes->empty()) return base::fail(failure(kTrustNoSignature));
  auto roots_bytes = read_whole(roots_pem);
  if (!roots_bytes) return base::fail(failure(kTrustUntrustedRoot));
  StorePtr store = load_roots(*roots_bytes);
  if (!store) return base::fail(failure(kTrustUntrustedRoot));
  // The content is streamed through the digest from its start, never held whole in memory.
  if (::lseek(content_fd, 0, SEEK_SET) != 0) return base::fail(failure(kTrustReadFailure));

  BioPtr signature_bio(
      BIO_new_mem_buf(signature_bytes->data(), static_cast<int>(signature_bytes->size())));
  // Five leading dashes mark PEM text; anything else is decoded as DER.
  CmsPtr cms(signature_bytes->starts_with("-----") ? read_pem_cms(signature_bio.get())
                                                   : d2i_CMS_bio(signature_bio.get(), nullptr));
  // A signature that carries its own content is refused, since the bytes to check must come from
  // the descriptor.
  if (!cms || !CMS_is_detached(cms.get())) {
    ERR_clear_error();
    return base::fail(failure(kTrustNoSignature));
  }
  // BIO_NOCLOSE leaves the descriptor open for its owner when the BIO is freed.
  BioPtr content_bio(BIO_new_fd(content_fd, BIO_NOCLOSE));
  ERR_clear_error();
  // CMS_BINARY keeps the bytes as they are; without it line endings would be translated before
  // hashing.
  if (CMS_verify(cms.get(), nullptr, store.get(), content_bio.get(), nullptr, CMS_BINARY) != 1) {
    // Only a certificate chain failure is told apart; other verification errors are reported as a
    // bad digest.
    const unsigned long reason = ERR_GET_REASON(ERR_peek_last_error());
    ERR_clear_error();
    return base::fail(
        failure(reason == CMS_R_CERTIFICATE_VERIFY_ERROR ? kTrustUntrustedRoot : kTrustBadDigest));
  }
  // The signers are known only after a successful verify. The certificates still belong to cms, so
  // the deleter frees the stack alone.
  CertStackPtr signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) < 1) return base::fail(failure(kTrustNoSignature));
  return display_name(sk_X509_value(signers.get(), 0));
}

base::Result<std::string, SignatureFailure> read_authenticode_publisher(const FileHandle& content,
                                                                        const fs::path& file) {
  auto roots = publisher_roots_path();
  if (!roots) return base::fail(roots.error());
  return read_signed_publisher(content, signature_path_of(file), *roots);
}

// A symbolic link as the last path component makes the open fail, which is reported as
// kTrustReadFailure.
base::Result<std::string, SignatureFailure> read_file_publisher(const fs::path& file) {
  const FileHandle content(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (content.get() < 0) return base::fail(failure(kTrustReadFailure));
  return read_authenticode_publisher(content, file);
}

}  // namespace quorvan::platform
