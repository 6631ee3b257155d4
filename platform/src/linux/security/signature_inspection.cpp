/*
 * Checks CMS signatures over an open file and reports a status code with details of the signer.
 * The signature is either a detached one, found from the file's own path, or a catalog whose
 * signed content lists SHA-256 digests. Both routes load the roots from a PEM file, run
 * CMS_verify, and call read_signer only after it succeeds. Signature problems land in
 * verify_status of a successful Result, while trouble reaching the files comes back as a
 * FileError. authenticode_signer_allowed then turns an inspection into a yes or no.
 */
#include "platform/security/signature_inspection.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "platform/files/file_signature.hpp"

namespace quorvan::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPathLimit = 32'768;
constexpr int kCounterSignerLimit = 16;

// The stack overload releases only the stack, not its certificates. That suits CMS_get0_signers,
// whose certificates still belong to the CMS object.
struct Free {
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// An empty file gives an empty string, not nullopt, so callers that need content must test for
// both.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

Owned<X509_STORE> load_roots(const std::string& pem) {
  Owned<X509_STORE> store(X509_STORE_new());
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!store || !bio) return nullptr;
  int count = 0;
  // The loop ends at the first read that yields no certificate. Reaching the end of the text also
  // queues an error, which is cleared below so that it is not mistaken for a later failure.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so the local one is dropped right after.
    X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
    ++count;
  }
  ERR_clear_error();
  if (count == 0) return nullptr;
  // CMS verification asks for the S/MIME signing purpose by default, which would turn away
  // certificates issued only for code signing or timestamping.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

// Input starting with dashes is read as PEM and must be labelled CMS or PKCS7; anything else is
// decoded as DER. Null means no CMS object could be read.
Owned<CMS_ContentInfo> read_cms(const std::string& bytes) {
  Owned<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return nullptr;
  if (bytes.starts_with("-----")) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return nullptr;
    // Decoding advances the pointer it is given, so a copy is passed and `data` stays valid for
    // OPENSSL_free.
    const unsigned char* cursor = data;
    std::string_view kind(name);
    Owned<CMS_ContentInfo> cms(
        kind == "CMS" || kind == "PKCS7" ? d2i_CMS_ContentInfo(nullptr, &cursor, length) : nullptr);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return cms;
  }
  return Owned<CMS_ContentInfo>(d2i_CMS_bio(bio.get(), nullptr));
}

template <class Digest>
Digest der_digest(X509* cert, Digest (*hash)(std::span<const std::uint8_t>)) {
  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  // A failed encoding gives a negative length; the clamp makes that an empty span instead of a
  // huge size.
  Digest digest =
      hash(std::span<const std::uint8_t>(der, static_cast<std::size_t>(std::max(length, 0))));
  OPENSSL_free(der);
  return digest;
}

// The signer's timestamp token: a signed TSTInfo that verifies against the same roots and whose
// message imprint is the SHA-256 of the signer's signature value.
bool timestamp_verifies(CMS_SignerInfo* signer, X509_STORE* roots) {
  int at = CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, -1);
  if (at < 0) return false;
  X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(signer, at);
  int tokens = X509_ATTRIBUTE_count(attribute);
  if (tokens < 1 || tokens > kCounterSignerLimit) return false;
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return false;
  const unsigned char* cursor = value->value.sequence->data;
  Owned<CMS_ContentInfo> token(
      d2i_CMS_ContentInfo(nullptr, &cursor, value->value.sequence->length));
  // A token that signs any other content type is refused, even if its signature would verify.
  if (!token || OBJ_obj2nid(CMS_get0_eContentType(token.get())) != NID_id_smime_ct_TSTInfo) {
    return false;
  }
  Owned<BIO> content(BIO_new(BIO_s_mem()));
  // The token's content is written to the memory BIO and the TSTInfo is decoded from there, so the
  // imprint compared below is the one the token's signature covers.
  if (CMS_verify(token.get(), nullptr, roots, nullptr, content.get(), CMS_BINARY) != 1) {
    return false;
  }
  Owned<TS_TST_INFO> info(d2i_TS_TST_INFO_bio(content.get(), nullptr));
  if (!info) return false;
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  X509_ALGOR* algorithm = TS_MSG_IMPRINT_get_algo(imprint);
  ASN1_OCTET_STRING* message = TS_MSG_IMPRINT_get_msg(imprint);
  ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(signer);
  // The length must be known to be 32 before the comparison below, which reads as many bytes from
  // the imprint as the digest has.
  if (OBJ_obj2nid(algorithm->algorithm) != NID_sha256 || message == nullptr ||
      signature == nullptr || ASN1_STRING_length(message) != 32) {
    return false;
  }
  auto expected = sha256(std::span<const std::uint8_t>(
      ASN1_STRING_get0_data(signature), static_cast<std::size_t>(ASN1_STRING_length(signature))));
  // Comparing with this signer's signature value ties the token to it; a token copied from another
  // signature carries a different imprint.
  return std::equal(expected.begin(), expected.end(), ASN1_STRING_get0_data(message));
}

void read_signer(CMS_ContentInfo* cms, X509_STORE* roots, AuthenticodeInspection& out);

std::int32_t status_of(std::uint32_t code) {
  return static_cast<std::int32_t>(code);
}

// Asks the kernel which path the open descriptor refers to, instead of relying on the name it was
// opened by. readlink cuts long targets without an error, so a result that fills the buffer is
// refused: 32767 bytes pass, 32768 do not.
base::Result<std::string, FileError> final_path(const ProtectedFile& file) {
  std::string link = "/proc/self/fd/" + std::to_string(file.handle().get());
  std::string target(kPathLimit, '\0');
  ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= kPathLimit) {
    return base::fail(FileError::Untrusted);
  }
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// The signature is looked at before the roots, so an unsigned file reports kTrustNoSignature even
// when the roots cannot be loaded. On success verify_status is not written here.
AuthenticodeInspection verify(int fd, const fs::path& file, const fs::path& roots_file) {
  AuthenticodeInspection out;
  auto code = [](std::uint32_t c) { return static_cast<std::int32_t>(c); };
  auto signature = read_whole(signature_path_of(file));
  Owned<CMS_ContentInfo> cms;
  if (signature && !signature->empty()) cms = read_cms(*signature);
  // The bytes to check come from `fd`, so a CMS object that carries its own content counts as no
  // signature.
  if (!cms || !CMS_is_detached(cms.get())) {
    ERR_clear_error();
    out.verify_status = code(kTrustNoSignature);
    return out;
  }
  auto roots_text = read_whole(roots_file);
  Owned<X509_STORE> roots = roots_text ? load_roots(*roots_text) : nullptr;
  if (!roots) {
    out.verify_status = code(kTrustUntrustedRoot);
    return out;
  }
  // BIO_NOCLOSE leaves the descriptor with its owner. Reading starts at the current offset, which
  // is why the caller rewinds first.
  Owned<BIO> content(BIO_new_fd(fd, BIO_NOCLOSE));
  // Empties the queue so that the reason read after a failure belongs to this call. A certificate
  // path error then maps to kTrustUntrustedRoot and every other reason to kTrustBadDigest.
  ERR_clear_error();
  if (CMS_verify(cms.get(), nullptr, roots.get(), content.get(), nullptr, CMS_BINARY) != 1) {
    unsigned long reason = ERR_GET_REASON(ERR_peek_last_error());
    ERR_clear_error();
    out.verify_status =
        code(reason == CMS_R_CERTIFICATE_VERIFY_ERROR ? kTrustUntrustedRoot : kTrustBadDigest);
    return out;
  }
  read_signer(cms.get(), roots.get(), out);
  return out;
}

// The primary signer's leaf digest and timestamp of a signature that verified.
void read_signer(CMS_ContentInfo* cms, X509_STORE* roots, AuthenticodeInspection& out) {
  // The signers are known only once CMS_verify has succeeded, so this must not run earlier. An
  // early return leaves the signer fields as they were.
  Owned<STACK_OF(X509)> signers(CMS_get0_signers(cms));
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  if (!signers || sk_X509_num(signers.get()) < 1 || infos == nullptr ||
      sk_CMS_SignerInfo_num(infos) < 1) {
    return;
  }
  X509* leaf = sk_X509_value(signers.get(), 0);
  out.leaf_sha256 = der_digest<Sha256Digest>(leaf, &sha256);
  out.leaf_sha1 = der_digest<Sha1Digest>(leaf, &sha1);
  out.signer_present = std::any_of(out.leaf_sha256.begin(), out.leaf_sha256.end(),
                                   [](std::uint8_t b) { return b != 0; });
  if (out.signer_present) {
    // A failed timestamp only leaves `timestamped` false; verify_status is not touched, and errors
    // it queued are cleared below.
    out.timestamped = timestamp_verifies(sk_CMS_SignerInfo_value(infos, 0), roots);
  }
  ERR_clear_error();
}

}  // namespace

base::Result<AuthenticodeInspection, FileError> inspect_file_authenticode_with_roots(
    const ProtectedFile& file, const fs::path& roots_pem_file) {
  int fd = file.handle().get();
  // The offset belongs to the open file, and an earlier read may have moved it; without the rewind
  // only the remaining bytes would be digested.
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::fail(FileError::Persistence);
  auto path = final_path(file);
  if (!path) return base::fail(path.error());
  return verify(fd, fs::path(*path), roots_pem_file);
}

// Hashes the member, verifies the catalog's signature, then looks for the hash among the lines of
// the catalog's signed content. The signer reported is the catalog's.
base::Result<AuthenticodeInspection, FileError> inspect_catalog_member_authenticode(
    const ProtectedFile& member, const ProtectedFile& catalog, const fs::path& roots_pem_file) {
  int fd = member.handle().get();
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::fail(FileError::Persistence);
  auto size = member.checked_size();
  if (!size) return base::fail(FileError::Evidence);
  auto content = member.read_from_start(*size, *size);
  if (!content) return base::fail(FileError::Evidence);
  auto digest = sha256(*content);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string tag;
  for (std::uint8_t b : digest) {
    // High half first, in upper case: byte 0xAF gives 10 and 15, so "AF". The match below is
    // exact, so a lower-case catalog line is not found.
    tag += kHex[b >> 4];
    tag += kHex[b & 15];
  }
  if (!final_path(member) || !final_path(catalog)) return base::fail(FileError::Untrusted);
  auto catalog_size = catalog.checked_size();
  if (!catalog_size) return base::fail(FileError::Evidence);
  auto catalog_bytes = catalog.read_from_start(*catalog_size, *catalog_size);
  if (!catalog_bytes) return base::fail(FileError::Evidence);

  AuthenticodeInspection out;
  auto cms = read_cms(std::string(catalog_bytes->begin(), catalog_bytes->end()));
  // The reverse of the rule in verify: the list of members is the signed content, so a catalog
  // without content is of no use.
  if (!cms || CMS_is_detached(cms.get())) {
    ERR_clear_error();
    out.verify_status = status_of(kTrustNoSignature);
    return out;
  }
  auto roots_text = read_whole(roots_pem_file);
  Owned<X509_STORE> roots = roots_text ? load_roots(*roots_text) : nullptr;
  if (!roots) {
    out.verify_status = status_of(kTrustUntrustedRoot);
    return out;
  }
  Owned<BIO> listed(BIO_new(BIO_s_mem()));
  ERR_clear_error();
  if (CMS_verify(cms.get(), nullptr, roots.get(), nullptr, listed.get(), CMS_BINARY) != 1) {
    unsigned long reason = ERR_GET_REASON(ERR_peek_last_error());
    ERR_clear_error();
    out.verify_status =
        status_of(reason == CMS_R_CERTIFICATE_VERIFY_ERROR ? kTrustUntrustedRoot : kTrustBadDigest);
    return out;
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(listed.get(), &data);
  std::string_view members(data, static_cast<std::size_t>(std::max(length, 0L)));
  bool found = false;
  // Splits at LF and drops one CR, so "X\r\nY" compares "X" and then "Y". A last line without LF
  // is still compared, after which the empty remainder ends the loop.
  while (!members.empty() && !found) {
    auto end = members.find('\n');
    std::string_view line = members.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    found = line == tag;
    members = end == std::string_view::npos ? std::string_view() : members.substr(end + 1);
  }
  // A catalog that verifies but does not list the member says nothing about it, so the member
  // counts as unsigned.
  if (!found) {
    out.verify_status = status_of(kTrustNoSignature);
    return out;
  }
  read_signer(cms.get(), roots.get(), out);
  return out;
}

base::Result<AuthenticodeInspection, FileError> inspect_file_authenticode(
    const ProtectedFile& file) {
  auto roots = publisher_roots_path();
  if (!roots) return base::fail(FileError::Untrusted);
  return inspect_file_authenticode_with_roots(file, *roots);
}

// Demands clean status codes, a signer and a verified timestamp before looking at the list.
// Entries match the digest of the whole leaf certificate, so a renewed certificate needs its own
// entry even with the same key. An empty list allows nobody.
bool authenticode_signer_allowed(const AuthenticodeInspection& inspection,
                                 std::span<const Sha256Digest> allowed) {
  if (inspection.verify_status != 0 || inspection.close_status != 0 || !inspection.signer_present ||
      !inspection.timestamped) {
    return false;
  }
  return std::find(allowed.begin(), allowed.end(), inspection.leaf_sha256) != allowed.end();
}

}  // namespace quorvan::platform
