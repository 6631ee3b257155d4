#include "route_rules/connect_assertion.hpp"

#include <tuple>
#include <vector>

#include "api_types/backend/backend_replies.hpp"
#include "base/json/record.hpp"
#include "platform/security/crypto.hpp"
#include "quorvan_migration/records/install_records.hpp"

namespace quorvan::route_rules {
namespace {

// The connect assertion's payload: the account it was issued to, as written (an escaped text is
// refused, so no two spellings name one account).
struct Subject {
  migration::BorrowedText sub;
};

}  // namespace
}  // namespace quorvan::route_rules

namespace quorvan::base::json {
template <>
struct RecordTraits<route_rules::Subject> {
  using T = route_rules::Subject;
  static constexpr std::string_view name = "Subject";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{required("sub", &T::sub)};
};
}  // namespace quorvan::base::json

namespace quorvan::route_rules {

base::Result<std::string> read_assertion_subject(std::string_view assertion) {
  const auto first_dot = assertion.find('.');
  const auto second_dot =
      first_dot == std::string_view::npos ? first_dot : assertion.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos ||
      assertion.find('.', second_dot + 1) != std::string_view::npos ||
      assertion.substr(0, first_dot) != "v1e1") {
    return base::fail("installation assertion shape");
  }
  auto payload = api_types::decode_base64_url_unpadded(
      assertion.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!payload) return base::fail("installation assertion refused");
  std::vector<std::uint8_t> decoded = std::move(payload).value();
  auto subject = base::json::read_json<Subject>(
      std::string_view(reinterpret_cast<const char*>(decoded.data()), decoded.size()));
  // The text borrows from the decoded bytes: copy it out before they are wiped.
  std::string sub = subject ? std::string(subject->sub.text) : std::string();
  decoded.resize(decoded.capacity());
  platform::secure_wipe(decoded);
  if (!subject) return base::fail("installation assertion refused");
  return sub;
}

}  // namespace quorvan::route_rules
