#include "testing/wire/wire_binary.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <tuple>

#include "api_types/relay_wire.hpp"
#include "base/hex.hpp"
#include "base/json/record.hpp"
#include "testing/wire/wire_native.hpp"
#include "v1_data_plane/relays/relay_destination_result.hpp"

namespace quorvan::testing {

struct ProbeContext {
  std::optional<std::uint64_t> probe_id;
};

struct DestinationResultContext {
  std::string request_token;  // hex
  std::string reply_key;      // hex
};

}  // namespace quorvan::testing

namespace quorvan::base::json {

template <>
struct RecordTraits<testing::ProbeContext> {
  using T = testing::ProbeContext;
  static constexpr std::string_view name = "ProbeContext";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{defaulted("probe_id", &T::probe_id)};
};

template <>
struct RecordTraits<testing::DestinationResultContext> {
  using T = testing::DestinationResultContext;
  static constexpr std::string_view name = "DestinationResultContext";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("request_token", &T::request_token),
      required("reply_key", &T::reply_key),
  };
};

}  // namespace quorvan::base::json

namespace quorvan::testing {
namespace {

using api_types::Bytes;

BinaryOutcome refused(std::string text) { return {true, false, std::move(text)}; }
BinaryOutcome accepted() { return {true, true, {}}; }

template <class T>
base::Result<T> read_context(std::string_view context) {
  if (context.empty()) context = "{}";
  auto read = base::json::read_json<T>(context);
  if (!read) return base::fail("context: " + read.error().text());
  return std::move(read).value();
}

BinaryOutcome decode_hello(const Bytes& bytes, std::string_view) {
  auto hello = api_types::decode_relay_hello(bytes);
  return hello ? accepted() : refused(hello.error().message);
}

BinaryOutcome decode_acknowledgement(const Bytes& bytes, std::string_view) {
  return api_types::is_hello_acknowledgement(bytes) ? accepted()
                                                    : refused("relay rejected V1 session");
}

BinaryOutcome decode_frame(const Bytes& bytes, std::string_view) {
  std::size_t at = 0;
  auto read = api_types::read_relay_frame(
      [&](std::span<std::uint8_t> into) -> base::Result<std::size_t> {
        const std::size_t n = std::min(into.size(), bytes.size() - at);
        std::copy_n(bytes.begin() + static_cast<long>(at), n, into.begin());
        at += n;
        return n;
      });
  if (!read) return refused(read.error().message);
  if (!read->has_value()) return refused("end of stream");
  if (at != bytes.size()) return refused("bytes after the frame");
  return accepted();
}

BinaryOutcome decode_probe(const Bytes& bytes, std::string_view context) {
  auto ctx = read_context<ProbeContext>(context);
  if (!ctx) return refused(ctx.error().message);
  std::optional<std::uint64_t> id;
  if (auto reply = api_types::parse_path_probe_reply(bytes)) {
    id = reply->probe_id;
  } else {
    id = api_types::decode_probe_request(bytes);
  }
  if (!id) return refused("not a path probe");
  if (ctx->probe_id && *ctx->probe_id != *id) return refused("probe id mismatch");
  return accepted();
}

BinaryOutcome decode_destination_result(const Bytes& bytes, std::string_view context) {
  auto ctx = read_context<DestinationResultContext>(context);
  if (!ctx) return refused(ctx.error().message);
  auto token = base::hex_decode(ctx->request_token);
  auto key = base::hex_decode(ctx->reply_key);
  if (!token || !key) return refused("context: request_token and reply_key must be hex");
  auto value = v1_data_plane::verify_destination_result(bytes, *token, *key);
  return value ? accepted() : refused("destination result refused");
}

struct Format {
  std::string_view tag;
  BinaryOutcome (*decode)(const Bytes&, std::string_view);
};

constexpr std::array kFormats = {
    Format{"QVH1", decode_hello},        Format{"QVOK", decode_acknowledgement},
    Format{"QVV1", decode_frame},        Format{"QVP1", decode_probe},
    Format{"QVR1", decode_destination_result},
};

}  // namespace

BinaryOutcome decode_binary(std::string_view format, std::string_view hex_input,
                            std::string_view context) {
  return decode_binary_with(false, format, hex_input, context);
}

BinaryOutcome decode_binary_with(bool driver_reader, std::string_view format,
                                 std::string_view hex_input, std::string_view context) {
  const auto* found = std::find_if(kFormats.begin(), kFormats.end(),
                                   [&](const Format& f) { return f.tag == format; });
  const auto native = driver_reader ? NativeReader::driver : NativeReader::service;
  const auto tags = known_native_formats(native);
  const bool is_native = std::find(tags.begin(), tags.end(), format) != tags.end();
  // The relay formats have only the service's reader.
  if ((found == kFormats.end() || driver_reader) && !is_native) return {};
  std::string hex;
  for (char c : hex_input) {
    if (!std::isspace(static_cast<unsigned char>(c))) hex.push_back(c);
  }
  auto bytes = base::hex_decode(hex);
  if (!bytes) return refused("input: " + bytes.error().message);
  if (is_native) return decode_native(native, format, *bytes, context);
  return found->decode(*bytes, context);
}

std::vector<std::string_view> known_binary_formats() {
  std::vector<std::string_view> out;
  for (const auto& f : kFormats) out.push_back(f.tag);
  for (auto tag : known_native_formats(NativeReader::service)) out.push_back(tag);
  return out;
}

}  // namespace quorvan::testing
