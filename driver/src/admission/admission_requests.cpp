#include "admission_requests.hpp"

#include <algorithm>
#include <string>

#include "platform/security/crypto.hpp"
#include "driver/record_layout.hpp"

namespace quorvan::driver::admission {
namespace {

using layout::In;

base::Failure<base::Error> refuse(std::string_view what) {
  return base::fail("GAI1 " + std::string(what));
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

base::Result<Binding> request_binding(ByteView request) {
  const auto read = read_admission_header(request);
  if (!read) return refuse("length");
  if (!read->tag_and_version) return refuse("header");
  // The length word holds the low 16 bits of the request's length.
  if (read->length != static_cast<std::uint16_t>(request.size() & 0xFFFF)) {
    return refuse("total length");
  }
  const AdmissionHeader& h = read->header;
  if (h.request_id == 0) return refuse("request id");
  Binding b;
  b.selection = h.selection;
  b.floor = h.floor;
  b.catalogue = h.catalogue;
  b.installation = h.installation;
  b.device = h.device;
  b.account = h.account;
  b.application = h.application_digest;
  b.descriptor = h.descriptor_digest;
  if (all_zero(b.installation) || all_zero(b.device) || all_zero(b.account) ||
      all_zero(b.application) || all_zero(b.descriptor)) {
    return refuse("identity");
  }
  if (b.floor == 0) return refuse("floor");
  return b;
}

base::Result<Binding> request_policy(ByteView request) {
  auto binding = request_binding(request);
  if (!binding) return binding;
  const AdmissionHeader h = read_admission_header(request)->header;
  const std::uint32_t app_bytes = h.application_bytes;
  const std::uint32_t sd_bytes = h.descriptor_bytes;
  if (app_bytes == 0 || app_bytes > kMostAppBytes || app_bytes % 2 != 0) {
    return refuse("application length");
  }
  if (sd_bytes > kMostSdBytes) return refuse("descriptor length");
  if (request.size() != kAdmissionHeaderBytes + app_bytes + sd_bytes) return refuse("length");
  const ByteView app = request.subspan(kAdmissionHeaderBytes, app_bytes);
  const ByteView sd = request.subspan(kAdmissionHeaderBytes + app_bytes, sd_bytes);
  if (!individual_sd(sd)) return refuse("descriptor");
  if (platform::sha256(app) != binding.value().application) return refuse("application digest");
  if (platform::sha256(sd) != binding.value().descriptor) return refuse("descriptor digest");
  return binding;
}

bool individual_sd(ByteView d) {
  if (d.size() != kIndividualSdBytes) return false;
  const In in(d);
  const bool fixed = d[0] == 1 && d[1] == 0 && in.u16(2) == 0x8004 && in.zero(4, 12) &&
                     in.u32(16) == 20 && d[20] == 2 && d[21] == 0 && in.u16(22) == 44 &&
                     in.u16(24) == 1 && in.zero(26, 4) && in.u16(30) == 36 &&
                     in.u32(32) == 1 && d[36] == 1 && d[37] == 5 && in.zero(38, 5) &&
                     d[43] == 5 && in.u32(44) == 21;
  if (!fixed) return false;
  for (std::size_t at = 48; at < 60; at += 4) {
    if (in.u32(at) == 0) return false;
  }
  return in.u32(60) >= 1000;
}

}  // namespace quorvan::driver::admission
