/*
 * Runs tables of input and exact expected output through redact_private_text, which puts bracketed
 * labels in place of private words in free text, and mask_account_email, which shortens a single
 * address. Whole strings are compared, so the spaces and punctuation around a replaced word count
 * as much as the label.
 */
#include "client_core/redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan::client_core {
namespace {

TEST(Redaction, PrivateDataIsHiddenAndEverythingElseStays) {
  struct Case {
    std::string text;
    std::string redacted;
  };
  // Three dotted parts with no key word in front of them in the row that uses it, so the token has
  // to be recognised by its own form and labelled a secret, not an id.
  const std::string signed_token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln";
  // The identifier rows sit on both sides of each length limit: 23 letters stay but 24 characters
  // with a digit go, and letters alone stay at 39 but go at 40.
  const std::vector<Case> cases = {
      // Key words hide the word after them, across line breaks; Bearer passes it on.
      {"PassWord hunter2 next", "PassWord [secret hidden] next"},
      {"Authorization: Bearer abc.def\tok", "Authorization: Bearer [secret hidden]\tok"},
      {"token\n  value", "token\n  [secret hidden]"},
      {"the password", "the password"},
      // A key with its value in one word loses the value; the separator shows as "=".
      {"refresh_token=abc&x=1 rest", "refresh_token=[secret hidden] rest"},
      {"client_secret:xyz", "client_secret=[secret hidden]"},
      {R"({"password":"p1"})", R"({"password"=[secret hidden])"},
      {"bearer=xyz tokens=1", "bearer=xyz tokens=1"},
      // A compound key standing alone hides nothing after it.
      {"refresh_token: abc", "refresh_token: abc"},
      {"signed " + signed_token + " end", "signed [secret hidden] end"},
      // E-mail addresses.
      {"mail a.b+c@example.co.uk, then", "mail [email hidden], then"},
      {"x@host.c y@localhost @example.com", "x@host.c y@localhost @example.com"},
      {"a@b@c.de", "a@[email hidden]"},
      // Long identifiers.
      {std::string(23, 'a') + " " + std::string(23, 'a') + "1",
       std::string(23, 'a') + " [id hidden]"},
      {std::string(39, 'b') + " " + std::string(40, 'c'), std::string(39, 'b') + " [id hidden]"},
      // IP addresses.
      {"at 12:30 v1.2.3 deadbeef", "at 12:30 v1.2.3 deadbeef"},
      {"relay 203.0.113.7:4433 ok", "relay [address hidden] ok"},
      {"peer 2001:db8::1 and [2001:db8::2]:443.", "peer [address hidden] and [address hidden]."},
      {"link fe80::1%eth0 up", "link [address hidden] up"},
      {"203.0.113.7x stays", "203.0.113.7x stays"},
      {"host 10.0.0.1.", "host [address hidden]."},
      {"[not an address]", "[not an address]"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_private_text(c.text), c.redacted) << c.text;
}

TEST(Redaction, TheAccountAddressIsMasked) {
  struct Case {
    std::string text;
    std::string masked;
  };
  // Outer spaces are dropped, and the ending shows only when something follows the dot, so
  // "example." becomes "e•••". The first character is kept whole even when it takes two bytes in
  // UTF-8, as "é" does; cutting by bytes would leave broken text.
  const std::vector<Case> cases = {
      {"", "•••"},
      {"  alice@example.com ", "a•••@e•••.com"},
      {"alice@localhost", "a•••@l•••"},
      {"alice@example.", "a•••@e•••"},
      {"@example.com", "•••@e•••.com"},
      {"émile", "é•••"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_account_email(c.text), c.masked) << c.text;
}

}  // namespace
}  // namespace quorvan::client_core
