// Makes the demo build's trust anchor in the build tree: a configuration signing key, the permit
// key and the service CA, and the anchor text naming them, compiled into the route service of a
// demo build. The private halves stay in the build tree for the test programs to sign and issue
// with; nothing here is ever part of a release.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "demo anchor: %s\n", what);
  std::exit(1);
}

void write_file(const std::filesystem::path& path, const std::string& bytes, bool secret) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) die("write");
  if (secret) ::chmod(path.c_str(), 0600);
}

std::string decimal_array(const unsigned char* bytes, std::size_t size) {
  std::string out = "[";
  for (std::size_t i = 0; i < size; ++i) {
    if (i) out += ",";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

std::string sha256_array(const std::string& bytes) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return decimal_array(digest.data(), digest.size());
}

std::string pem_of(int (*write)(BIO*, const void*), const void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || write(bio, object) != 1) die("PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

int write_certificate(BIO* bio, const void* cert) {
  return PEM_write_bio_X509(bio, static_cast<X509*>(const_cast<void*>(cert)));
}
int write_private_key(BIO* bio, const void* key) {
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(const_cast<void*>(key)), nullptr,
                                  nullptr, 0, nullptr, nullptr);
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || X509_add_ext(cert, ext, -1) != 1) die("extension");
  X509_EXTENSION_free(ext);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: generate-demo-anchor <output folder>");
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);

  // The configuration signing key.
  std::array<unsigned char, 32> seed{}, public_key{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) die("random");
  EVP_PKEY* signing = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  std::size_t length = public_key.size();
  if (!signing || EVP_PKEY_get_raw_public_key(signing, public_key.data(), &length) != 1) {
    die("signing key");
  }
  EVP_PKEY_free(signing);

  // The permit key: the public half of an Ed25519 key of its own, never the signing key. Its seed
  // is kept for the fixture backend, which signs the demo road's permits with it.
  std::array<unsigned char, 32> permit_seed{};
  std::string permit(32, '\0');
  do {
    if (RAND_bytes(permit_seed.data(), static_cast<int>(permit_seed.size())) != 1) die("random");
    EVP_PKEY* permit_key =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, permit_seed.data(), 32);
    std::size_t permit_length = permit.size();
    if (!permit_key ||
        EVP_PKEY_get_raw_public_key(permit_key, reinterpret_cast<unsigned char*>(permit.data()),
                                    &permit_length) != 1) {
      die("permit key");
    }
    EVP_PKEY_free(permit_key);
  } while (std::equal(permit.begin(), permit.end(), public_key.begin(),
                      [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }));

  // The service CA that issues the installations' identities.
  EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* ca = X509_new();
  if (!ca_key || !ca) die("service CA");
  X509_set_version(ca, 2);
  BIGNUM* serial = BN_new();
  if (!serial || BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(ca))) {
    die("serial");
  }
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(ca), -3'600);
  X509_gmtime_adj(X509_getm_notAfter(ca), 10L * 365 * 86'400);
  X509_set_pubkey(ca, ca_key);
  X509_NAME* name = X509_get_subject_name(ca);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Quorvan Demo Service CA"), -1,
                             -1, 0);
  X509_set_issuer_name(ca, name);
  add_extension(ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca, NID_subject_key_identifier, "hash");
  if (X509_sign(ca, ca_key, EVP_sha256()) <= 0) die("service CA signature");
  const std::string ca_pem = pem_of(write_certificate, ca);
  const std::string ca_key_pem = pem_of(write_private_key, ca_key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);

  // A baseline of the release's form: 32 hexadecimal digits, fresh for each demo build.
  std::array<unsigned char, 16> baseline_bytes{};
  if (RAND_bytes(baseline_bytes.data(), 16) != 1) die("random");
  std::string baseline;
  for (unsigned char b : baseline_bytes) {
    baseline += "0123456789abcdef"[b >> 4];
    baseline += "0123456789abcdef"[b & 15];
  }
  const std::string authority =
      R"({"baseline":")" + baseline + R"(","key_id":"demo-configuration-1","public_key":)" +
      decimal_array(public_key.data(), public_key.size()) +
      R"(,"minimum_sequence":1,"maximum_lifetime_seconds":2678400,"service_ca_sha256":)" +
      sha256_array(ca_pem) + R"(,"permit_sha256":)" + sha256_array(permit) + "}";

  write_file(out / "configuration-signing.seed", std::string(seed.begin(), seed.end()), true);
  write_file(out / "gen2-permit.key", permit, true);
  write_file(out / "gen2-permit.seed", std::string(permit_seed.begin(), permit_seed.end()), true);
  write_file(out / "gen2-service-ca.pem", ca_pem, false);
  write_file(out / "gen2-service-ca.key", ca_key_pem, true);
  write_file(out / "authority.json", authority, false);
  write_file(out / "demo_authority.inc", "R\"anchor(" + authority + ")anchor\"\n", false);
  OPENSSL_cleanse(seed.data(), seed.size());
  OPENSSL_cleanse(permit_seed.data(), permit_seed.size());
  return 0;
}
