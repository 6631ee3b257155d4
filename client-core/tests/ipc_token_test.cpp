/*
 * Checks where the token for the local service is found and when a client context accepts it. The
 * search looks at a variable, then at a file named by a second variable, then at the service's
 * file under ProgramData, and the tests lay out these sources in the process environment. Each
 * case builds its own Place, so the files and variables of one case do not reach the next. The
 * last test follows the token through new_client_context into the route client.
 */
#include "client_core/service/ipc_token.hpp"

#include <gtest/gtest.h>

#include "client_core/settings/client_context.hpp"
#include "support/shared_machine_root.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::client_core {
namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef01234567";

// A fresh directory with all three variables unset, so a token or a ProgramData folder belonging
// to the machine that runs the tests cannot answer a lookup. Tests then add just the sources they
// need.
struct Place {
  testing::TemporaryDirectory dir;
  testing::ScopedEnvironment environment;
  Place() {
    environment.unset(kIpcTokenVariable).unset(kIpcTokenFileVariable).unset("ProgramData");
  }
  std::string file(const std::string& name) const { return (dir.path() / name).string(); }
};

// The rows take away one source at a time from the top. The variable is used byte for byte, even
// when it is empty or has spaces around it, whereas text read from a file is trimmed at both ends.
TEST(IpcToken, TheVariableWinsThenTheNamedFileThenTheServiceFile) {
  struct Case {
    const char* name;
    std::optional<std::string> variable, named_file, service_file;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"variable as it is", "  spaced  ", "file", "service", "  spaced  "},
      {"an empty variable still counts", "", "file", "service", ""},
      {"named file trimmed of Unicode space", std::nullopt, "\xe3\x80\x80 named \n", "service",
       "named"},
      {"service file", std::nullopt, std::nullopt, std::string(kToken) + "\r\n", kToken},
  };
  for (const auto& c : cases) {
    Place place;
    // Both files are written for every row, empty where the row has no content. That does no harm
    // to the order under test, because the named file is looked at only once its variable is set.
    place.dir.put("named.token", c.named_file.value_or(""));
    place.dir.put("pd/Quorvan/Runtime/ipc.token", c.service_file.value_or(""));
    place.environment.set("ProgramData", place.file("pd"));
    if (c.variable) place.environment.set(kIpcTokenVariable, *c.variable);
    if (c.named_file) place.environment.set(kIpcTokenFileVariable, place.file("named.token"));
    auto token = discover_ipc_token();
    ASSERT_TRUE(token) << c.name << ": " << token.error().message;
    EXPECT_EQ(*token, c.expected) << c.name;
  }
}

TEST(IpcToken, UnreadableOrMissingTokensAreTheirReadFailures) {
  {
    Place place;
    // With no variable set the search falls through to the service file, whose path cannot be
    // formed without ProgramData.
    auto missing_variable = discover_ipc_token();
    ASSERT_FALSE(missing_variable);
    EXPECT_EQ(missing_variable.error().message, "ProgramData missing");
  }
  {
    // A variable that is not UTF-8 counts as unset: the service file is read instead.
    Place place;
    place.dir.put("pd/Quorvan/Runtime/ipc.token", kToken);
    place.environment.set("ProgramData", place.file("pd")).set(kIpcTokenVariable, "\xff\xfe");
    EXPECT_EQ(discover_ipc_token().value(), kToken);
  }
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string error;                   // empty: any error
  };
  // In the second row 0xC3 opens a two-byte sequence that 0x28 cannot finish, so the text is not
  // UTF-8. The third row is one byte over kMostIpcTokenFileBytes; with the file of exactly that
  // size at the end of the test it fixes the bound as inclusive.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, ""},
      {"not UTF-8", std::string("tok\xc3\x28", 5), "stream did not contain valid UTF-8"},
      {"too large", std::string(kMostIpcTokenFileBytes + 1, 'a'),
       std::string(kIpcTokenFileTooLarge)},
  };
  for (const auto& c : cases) {
    Place place;
    if (c.content) place.dir.put("named.token", *c.content);
    // ProgramData stays unset here. Had the search gone on from an unusable named file to the
    // service file, the error would read "ProgramData missing" instead of the named file's own.
    place.environment.set(kIpcTokenFileVariable, place.file("named.token"));
    auto token = discover_ipc_token();
    ASSERT_FALSE(token) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(token.error().message, c.error) << c.name;
    }
  }
  // A file of exactly the bound is read.
  Place place;
  place.dir.put("named.token", std::string(kMostIpcTokenFileBytes, 'b'));
  place.environment.set(kIpcTokenFileVariable, place.file("named.token"));
  EXPECT_EQ(discover_ipc_token().value().size(), kMostIpcTokenFileBytes);
}

TEST(IpcToken, AContextThatIsNotIsolatedTalksToTheServicePortWithTheServiceToken) {
  (void)test::shared_machine_root();
  const ClientContextConfig config{"https://api.example/", "https://routing.example/", "", {}};
  Place place;
  place.environment.set(kIpcTokenVariable, kToken);
  auto context = new_client_context(config, false);
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_EQ(context->ipc_token, kToken);
  EXPECT_EQ(format_api_url(context->local_service_base), "http://127.0.0.1:47661/");
  EXPECT_EQ(context->route_client.local_api_token(), kToken);
  EXPECT_EQ(context->route_client.local_service_base_url(), "http://127.0.0.1:47661/");

  // The environment is read again at each call, so changing the variable is enough to change the
  // outcome. kToken has 40 characters and passes; its first 31 are one short of the minimum.
  place.environment.set(kIpcTokenVariable, std::string(kToken).substr(0, 31));
  EXPECT_EQ(new_client_context(config, false).error().message,
            "IPC token must have at least 32 characters");
  place.environment.unset(kIpcTokenVariable);
  // The context hands on the error of the search itself, not one of its own about the token's
  // length.
  EXPECT_EQ(new_client_context(config, false).error().message, "ProgramData missing");
}

}  // namespace
}  // namespace quorvan::client_core
