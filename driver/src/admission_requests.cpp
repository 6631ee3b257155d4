#include "admission_requests.hpp"

#include <algorithm>
#include <string>

#include "platform/crypto.hpp"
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

constexpr std::size_t kAppBytesAt = 184;
constexpr std::size_t kSdBytesAt = 188;

}  // namespace

base::Result<Binding> request_binding(ByteView request) {
  if (request.size() < kRequestHeaderBytes) return refuse("length");
  const In in(request);
  if (!in.tag_is("GAI1") || in.u16(4) != 1) return refuse("header");
  // The length word holds the low 16 bits of the request's length.
  if (in.u16(6) != static_cast<std::uint16_t>(request.size() & 0xFFFF)) {
    return refuse("total length");
  }
  if (in.u64(8) == 0) return refuse("request id");
  Binding b;
  b.selection = in.u64(32);
  b.floor = in.u64(40);
  b.catalogue = in.u64(48);
  b.installation = in.arr<16>(56);
  b.device = in.arr<32>(72);
  b.account = in.arr<16>(104);
  b.application = in.arr<32>(120);
  b.descriptor = in.arr<32>(152);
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
  const In in(request);
  const std::uint32_t app_bytes = in.u32(kAppBytesAt);
  const std::uint32_t sd_bytes = in.u32(kSdBytesAt);
  if (app_bytes == 0 || app_bytes > kMostAppBytes || app_bytes % 2 != 0) {
    return refuse("application length");
  }
  if (sd_bytes > kMostSdBytes) return refuse("descriptor length");
  if (request.size() != kRequestHeaderBytes + app_bytes + sd_bytes) return refuse("length");
  const ByteView app = request.subspan(kRequestHeaderBytes, app_bytes);
  const ByteView sd = request.subspan(kRequestHeaderBytes + app_bytes, sd_bytes);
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
