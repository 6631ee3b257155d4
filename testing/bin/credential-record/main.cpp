// credential-record: writes on standard output the frame an installer operation takes with
// "--authorization-stdin" (a little-endian 32-bit length, then the account's credential record),
// made by the client's own writer of its answer to the installation challenge:
//
//   credential-record ACCOUNT BEARER
//
// ACCOUNT is "acct_" and 32 lower-case hex digits, carried in a connect assertion of the shape
// the client holds; the device key is fresh. The record is the answer's "authorization" member,
// which is what the client binds to a challenge; the challenge itself is not part of the frame.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "client_core/service/installation_authorization.hpp"
#include "platform/security/system_random.hpp"

namespace {

using namespace quorvan;

int failed(const std::string& why) {
  std::fprintf(stderr, "credential-record: %s\n", why.c_str());
  return 1;
}

std::string base64_url_unpadded(std::string_view text) {
  std::string coded = base::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  while (!coded.empty() && coded.back() == '=') coded.pop_back();
  for (char& c : coded) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return coded;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return failed("usage: credential-record ACCOUNT BEARER");
  const std::string assertion =
      "v1e1." + base64_url_unpadded(std::string("{\"sub\":\"") + argv[1] + "\"}") + ".fixture";
  // Any identified challenge: the writer needs one to bind to, the frame carries only the record.
  migration::InstallationChallenge challenge;
  challenge.schema = 1;
  challenge.installation.fill(1);
  challenge.transaction.fill(2);
  challenge.candidate.fill(3);
  challenge.boot.fill(4);
  challenge.nonce.fill(5);
  std::array<std::uint8_t, 32> key{};
  if (!platform::fill_system_random(key).ok()) return failed("no random device key");
  auto frame = client_core::build_installation_authorization(
      challenge, client_core::InstallationCredentials{assertion, argv[2]}, key);
  if (!frame.ok()) return failed(frame.error().message);
  const std::string body(frame->begin() + 4, frame->end());
  constexpr std::string_view kMember = ",\"authorization\":";
  const auto at = body.find(kMember);
  if (at == std::string::npos || body.back() != '}') return failed("the answer holds no record");
  const std::string record = body.substr(at + kMember.size(), body.size() - at - kMember.size() - 1);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((record.size() >> (8 * i)) & 0xff);
  out += record;
  for (std::size_t written = 0; written < out.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, out.data() + written, out.size() - written);
    if (n <= 0) return failed("the frame cannot be written");
    written += static_cast<std::size_t>(n);
  }
  return 0;
}
