/*
 * Gathers backend replies within a byte bound and turns their JSON into checked values. ReplyBody
 * takes the body chunk by chunk; the read functions parse a finished body. The permit route then
 * decodes base64url text into bytes, and check_permit_ticket compares two byte strings for
 * equality. The device route releases the id after both its form and the account proof have been
 * checked. Failures come back as results with a fixed or parser-made text.
 */
#include "api_types/backend/backend_replies.hpp"

#include <algorithm>

#include "api_types/identifier_forms.hpp"

namespace quorvan::api_types {

using base::json::read_json;
using base::json::ReadError;

base::Status ReplyBody::append(std::string_view chunk) {
  // Subtracting the held size from the bound avoids the overflow that adding the chunk size could
  // cause; it cannot wrap because text_ grows only after this check. With a bound of 10 and 8
  // bytes held, 2 more fit and 3 are refused. After one refusal each later chunk fails too, even
  // an empty one.
  if (refused_ || chunk.size() > bound_.bytes - text_.size()) {
    refused_ = true;
    text_.clear();
    return base::fail(std::string(bound_.refusal));
  }
  text_.append(chunk);
  return {};
}

base::Result<endpoint_permit::Reply, ReadError> read_endpoint_permit_reply_json(
    std::string_view body) {
  return read_json<endpoint_permit::Reply>(body);
}

base::Result<registered_device::Reply, ReadError> read_registered_device_reply_json(
    std::string_view body, base::json::ReadRules rules) {
  return read_json<registered_device::Reply>(body, base::json::ErrorPaths::omit, rules);
}

namespace {

// Characters, not bytes: UTF-8 continuation bytes do not start one.
std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

int base64_url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

base::Result<std::vector<std::uint8_t>> decode_base64_url_unpadded(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (base64_url_value(text[i]) < 0) {
      return base::fail("base64 symbol not allowed at offset " + std::to_string(i));
    }
  }
  // A final group of one symbol cannot hold a whole byte.
  if (text.size() % 4 == 1) return base::fail("base64 length impossible");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  // bits holds the symbols not yet written out and pending counts them in bits. "AQI" has the
  // values 0, 16 and 8: the second symbol completes byte 1, the third completes byte 2, and two
  // zero bits remain.
  std::uint32_t bits = 0;
  int pending = 0;
  for (char c : text) {
    bits = (bits << 6) | static_cast<std::uint32_t>(base64_url_value(c));
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> pending));
      bits &= (1u << pending) - 1;
    }
  }
  // Leftover bits must be zero so that each byte string has one spelling: "AQ" gives byte 1, while
  // "AR" leaves a 1 behind and is refused.
  if (bits != 0) return base::fail("base64 trailing bits not zero");
  return out;
}

base::Result<std::vector<std::uint8_t>> decode_endpoint_permit_reply(std::string_view body) {
  auto reply = read_endpoint_permit_reply_json(body);
  if (!reply) return base::fail(reply.error().text());
  if (character_count(reply->permit) > kPermitTextBound) return base::fail("permit encoding bound");
  return decode_base64_url_unpadded(reply->permit);
}

base::Status check_permit_ticket(std::span<const std::uint8_t> carried,
                                 std::span<const std::uint8_t> sent) {
  // The form with both end iterators also compares lengths, so a ticket that is merely a prefix of
  // the other fails.
  if (!std::equal(carried.begin(), carried.end(), sent.begin(), sent.end())) {
    return base::fail("backend changed native ticket");
  }
  return {};
}

base::Result<std::string> read_registered_device_reply(std::string_view body,
                                                       const AccountProofView& proof,
                                                       std::chrono::steady_clock::time_point now) {
  auto reply = read_registered_device_reply_json(body);
  if (!reply) return base::fail(reply.error().text());
  if (!is_canonical_nonnil_uuid(reply->registered_device_id)) {
    return base::fail("UDP registered device UUID shape");
  }
  // Checked after parsing, just before the id is released. A time equal to the deadline already
  // counts as ended.
  if (!proof.live || !(now < proof.deadline)) {
    return base::fail("account proof ended during device lookup");
  }
  return std::move(reply->registered_device_id);
}

}  // namespace quorvan::api_types
