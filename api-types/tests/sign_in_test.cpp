/*
 * Checks the sign-in JSON in both directions: the login and account readers get literal texts and
 * must give "ok" or an exact refusal with line and column, and the four request writers must
 * produce exact bodies. The reader tests share `Case` and `outcome`, which turn a result into one
 * comparable string.
 */
#include "api_types/backend/sign_in.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan::api_types {
namespace {

template <class R>
std::string outcome(const R& result) {
  // Uses `text()`, so the expected strings pin the position as well as the message.
  return result ? std::string("ok") : result.error().text();
}

struct Case {
  std::string text;
  std::string outcome;
};

TEST(LoginResponseReader, MembersKindsAndForms) {
  // A column names the last character read. The object lacking `expires_in` is 33 characters long
  // and is refused at its closing brace, column 33; a repeated key is refused at its own closing
  // quote, column 20, before its value is read; `-1` ends at column 48.
  const std::vector<Case> cases = {
      {R"({"token":"t","refresh_token":"r","expires_in":3600})", "ok"},
      {R"({"expires_in":3600,"refresh_token":"r","token":""})", "ok"},
      {R"(["t","r",3600])", "ok"},
      {R"({"token":"t","refresh_token":"r","expires_in":3600,"scope":{"a":[1,{}]}})", "ok"},
      {R"({"token":"t","refresh_token":"r"})", "missing field `expires_in` at line 1 column 33"},
      {R"({"refresh_token":"r","expires_in":1})", "missing field `token` at line 1 column 36"},
      {R"({"token":"t","expires_in":1})", "missing field `refresh_token` at line 1 column 28"},
      {R"({"token":"t","refresh_token":"r","expires_in":3600.0})",
       "invalid type: floating point `3600.0`, expected u64 at line 1 column 52"},
      {R"({"token":"t","refresh_token":"r","expires_in":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {R"({"token":"t","token":"u"})", "duplicate field `token` at line 1 column 20"},
      {R"({"token":null,"refresh_token":"r","expires_in":1})",
       "invalid type: null, expected a string at line 1 column 13"},
      {R"(["t","r"])", "invalid length 2, expected struct LoginResponse with 3 elements at line 1 "
                       "column 9"},
      {R"("t")", "invalid type: string \"t\", expected struct LoginResponse at line 1 column 3"},
      {R"({"token":"t","refresh_token":"r","expires_in":1} x)",
       "trailing characters at line 1 column 50"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_login_response_json(c.text)), c.outcome) << c.text;
  auto read = read_login_response_json(R"({"token":"t","refresh_token":"r","expires_in":18446744073709551615})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->token, "t");
  EXPECT_EQ(read->refresh_token, "r");
  EXPECT_EQ(read->expires_in, 18446744073709551615u);
}

TEST(AccountResponseReader, NamesTwoKeysAndSkipsTheRest) {
  // 200,000 levels under an unknown key: a reader that skipped by calling itself once per level
  // could run out of stack here.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Unknown keys may repeat, as `id` does, and `Email` is not `email`, yet a skipped value must
  // still be valid JSON: in `[1,]` the bracket at column 23 is refused.
  const std::vector<Case> cases = {
      {R"({"email":"a@b","is_admin":false})", "ok"},
      {R"({"id":7,"email":"","plan":{"tier":["x",1.5,null]},"is_admin":true,"id":8})", "ok"},
      {R"({"email":"a@b","deep":)" + deep + R"(,"is_admin":true})", "ok"},
      {R"({"email":"a@b"})", "missing field `is_admin` at line 1 column 15"},
      {R"({"email":"a@b","is_admin":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 27"},
      {R"({"email":"a@b","is_admin":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 32"},
      {R"({"email":"a@b","Email":"c","is_admin":true,"email":"d"})",
       "duplicate field `email` at line 1 column 50"},
      {R"({"email":"a@b","x":[1,],"is_admin":true})", "expected value at line 1 column 23"},
  };
  for (const auto& c : cases) {
    // Cuts the printed text, since the deep case is over 400,000 characters long.
    EXPECT_EQ(outcome(read_account_response_json(c.text)), c.outcome) << c.text.substr(0, 60);
  }
  auto read = read_account_response_json(R"({"is_admin":true,"email":"a@b"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->email, "a@b");
  EXPECT_TRUE(read->is_admin);
}

TEST(AccountRequestBodies, EveryKeyWrittenAbsentAsNull) {
  std::string out = "prefix:";
  // The writers append: `prefix:` stays in front of the first body, so `out` is cleared before
  // each later call or the bodies would run together.
  write_client_login_request({"a@b", "pw\"1", std::nullopt, std::nullopt}, out);
  EXPECT_EQ(out,
            R"(prefix:{"email":"a@b","password":"pw\"1","device_hash":null,"install_key_hash":null})");
  out.clear();
  write_client_refresh_request({"r", "d", "i"}, out);
  EXPECT_EQ(out, R"({"refresh_token":"r","device_hash":"d","install_key_hash":"i"})");
  out.clear();
  write_device_register_request({"pk", std::nullopt, "i"}, out);
  EXPECT_EQ(out, R"({"public_key":"pk","device_hash":null,"install_key_hash":"i"})");
  out.clear();
  write_session_stop_request({"dev-1"}, out);
  EXPECT_EQ(out, R"({"device_id":"dev-1"})");
}

}  // namespace
}  // namespace quorvan::api_types
