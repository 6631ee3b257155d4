/*
 * Runs load_ipc_token over a table of environments and checks which source supplies the token, or
 * which text the failure carries. Each row's map becomes the reader's variable lookup, so rows set
 * variables without changing the process environment, while the files they point to sit in one
 * temporary directory shared by the whole table.
 */
#include "platform/ipc_token.hpp"

#include <gtest/gtest.h>

#include <map>

#include "testing/machine/temporary_directory.hpp"

namespace quorvan::platform {
namespace {

IpcTokenEnvironment lookup(std::map<std::string, std::string> values) {
  // The closure owns the map, so it stays usable after the argument is gone; an absent name gives
  // nullopt, distinct from a variable set to empty.
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(IpcTokenReader, SourcesInOrderAndEachFailureAsItsText) {
  testing::TemporaryDirectory dir;
  // The leading bytes are U+3000, a space outside ASCII, so trimming only ASCII blanks would fail
  // the row expecting "named".
  dir.put("named.token", "\xe3\x80\x80 named \n");
  dir.put("pd/Quorvan/Runtime/ipc.token", "service\r\n");
  // 0xe9 opens a three-byte UTF-8 sequence that never continues.
  dir.put("latin1", "caf\xe9");
  // One byte past the limit must fail; exactly the limit must load.
  dir.put("large", std::string(kMostIpcTokenFileBytes + 1, 'a'));
  dir.put("largest", std::string(kMostIpcTokenFileBytes, 'b'));
  const std::string pd = (dir.path() / "pd").string();
  auto file = [&](const char* name) { return (dir.path() / name).string(); };
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string token;  // expected on success
    std::string error;  // a part of the expected failure's text; empty: success
  };
  const Case cases[] = {
      {"variable as it is",
       {{kIpcTokenVariable, "  spaced  "}, {kIpcTokenFileVariable, file("named.token")}},
       "  spaced  ", ""},
      {"named file trimmed", {{kIpcTokenFileVariable, file("named.token")}, {"ProgramData", pd}},
       "named", ""},
      {"service file", {{"ProgramData", pd}}, "service", ""},
      {"a file at the limit", {{kIpcTokenFileVariable, file("largest")}},
       std::string(kMostIpcTokenFileBytes, 'b'), ""},
      {"nowhere to look", {}, "", std::string(kIpcTokenNoProgramData)},
      {"a missing named file is not replaced by the service file",
       {{kIpcTokenFileVariable, file("absent")}, {"ProgramData", pd}}, "", "os error 2"},
      {"not UTF-8", {{kIpcTokenFileVariable, file("latin1")}}, "",
       "stream did not contain valid UTF-8"},
      {"over the limit", {{kIpcTokenFileVariable, file("large")}}, "",
       std::string(kIpcTokenFileTooLarge)},
  };
  for (const auto& c : cases) {
    auto token = load_ipc_token(lookup(c.environment));
    if (c.error.empty()) {
      // ASSERT ends the test before a failed result is dereferenced, so later rows then do not
      // run.
      ASSERT_TRUE(token.ok()) << c.name << ": " << token.error().display();
      EXPECT_EQ(*token, c.token) << c.name;
    } else {
      ASSERT_FALSE(token.ok()) << c.name;
      EXPECT_NE(token.error().display().find(c.error), std::string::npos)
          << c.name << ": " << token.error().display();
    }
  }
}

}  // namespace
}  // namespace quorvan::platform
