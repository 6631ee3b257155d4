// The controller's table queries: a session's scopes, by digest, with their digests, and the
// work entries a session takes back.
#include "v1_client_service/controller_table_queries.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

TEST(ControllerTableQueries, ScopesAndWorkOfASession) {
  const auto session = std::make_shared<LockedAccountSession>();
  const auto equal_content = std::make_shared<LockedAccountSession>();
  ControllerScopeTable scopes;
  using Digest = std::array<std::uint8_t, 32>;
  auto digest = [](std::uint8_t first, std::uint8_t last) {
    Digest d{};
    d[0] = first;
    d[31] = last;
    return d;
  };
  auto scope = [&](std::uint64_t number, std::shared_ptr<LockedAccountSession> owner,
                   std::optional<Digest> application) {
    RegisteredScope r;
    r.scope = std::make_shared<Gen2Scope>(number);
    r.session = std::move(owner);
    r.application = application;
    scopes.emplace(number, r);
    return r.scope;
  };
  const auto s9 = scope(9, session, digest(1, 0));
  const auto s5 = scope(5, equal_content, digest(1, 0));
  const auto s2 = scope(2, session, digest(2, 0));
  const auto s7 = scope(7, nullptr, digest(1, 1));  // differs in the last byte only
  const auto s4 = scope(4, session, std::nullopt);
  using Scopes = std::vector<std::shared_ptr<Gen2Scope>>;
  auto of = [](const std::vector<RegisteredScope>& found) {
    Scopes got;
    for (const auto& r : found) got.push_back(r.scope);
    return got;
  };
  EXPECT_EQ(of(scopes_of_session(scopes, session)), (Scopes{s2, s4, s9}));
  EXPECT_EQ(of(scopes_of_session(scopes, std::make_shared<LockedAccountSession>())), Scopes{});
  EXPECT_EQ(of(scopes_of_session_in_digest_set(scopes, {digest(1, 0), digest(1, 1)}, session)),
            (Scopes{s9}));
  EXPECT_EQ(of(scopes_of_session_in_digest_set(scopes, {}, session)), Scopes{});
  EXPECT_EQ(of(scopes_with_digest(scopes, digest(1, 0))), (Scopes{s5, s9}));
  EXPECT_EQ(of(scopes_with_digest(scopes, digest(1, 1))), (Scopes{s7}));
  // The enrolled table is keyed by digest and family; an entry whose scope is gone gives nothing.
  std::map<EnrollmentKey, RegisteredScope> enrolled;
  auto enroll = [&](const Digest& d, std::uint8_t family, std::shared_ptr<Gen2Scope> s,
                    std::shared_ptr<LockedAccountSession> owner) {
    enrolled.emplace(enrollment_key(d, family),
                     RegisteredScope{std::move(s), {}, std::move(owner)});
  };
  enroll(digest(2, 0), 6, s2, session);
  enroll(digest(2, 0), 4, s4, session);
  enroll(digest(1, 0), 4, s9, session);
  enroll(digest(1, 0), 6, s5, equal_content);
  enroll(digest(1, 1), 4, nullptr, session);
  std::vector<std::pair<Digest, std::shared_ptr<Gen2Scope>>> pairs;
  for (const auto& [d, r] : scopes_of_session_with_digests(enrolled, session)) {
    pairs.emplace_back(d, r.scope);
  }
  EXPECT_EQ(pairs, (std::vector<std::pair<Digest, std::shared_ptr<Gen2Scope>>>{
                       {digest(1, 0), s9}, {digest(2, 0), s4}, {digest(2, 0), s2}}));

  std::vector<SessionItem> items;
  auto item = [&](std::shared_ptr<LockedAccountSession> owner) {
    auto work = std::make_shared<int>(static_cast<int>(items.size()));
    items.push_back(SessionItem{std::move(owner), work});
    return std::shared_ptr<const void>(work);
  };
  const auto w0 = item(session);
  item(equal_content);
  const auto w2 = item(session);
  EXPECT_EQ(take_session_work_entries(items, session),
            (std::vector<std::shared_ptr<const void>>{w0, w2}));
  EXPECT_FALSE(items[0].live->load());
  EXPECT_TRUE(items[1].live->load());
  EXPECT_FALSE(items[2].live->load());
}

}  // namespace
}  // namespace quorvan::v1_client_service
