// The road's waiter for what a program leaves running: each process it leaves behind is awaited
// and named with the exit code it meant, whichever ends first.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::testing {
namespace {

std::vector<std::string> sorted_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(AwaitLeft, EachProcessLeftBehindIsAwaitedWithTheCodeItMeant) {
  TemporaryDirectory folder;
  const std::string report = (folder.path() / "report").string();
  const std::string left = (folder.path() / "left-program").string();
  // A program left behind under its own name, ending after the one that started it, with the low
  // byte of 3010; one ending before it is read back as it meant too; one a signal ends.
  std::ofstream(left) << "#!/bin/sh\nsleep \"$1\"\nexit \"$2\"\n";
  std::filesystem::permissions(left, std::filesystem::perms(0755));
  const struct {
    std::string what;
    std::string script;
    std::vector<std::string> lines;
  } cases[] = {
      {"one left behind ends later",
       "'" + left + "' 0.3 194 & exit 3",
       {"left left-program exit 3010", "ran exit 3"}},
      // The first ends before the program that started it, which never waits for it.
      {"two left behind, one ends first",
       "'" + left + "' 0 66 & '" + left + "' 0.3 0 & exec sleep 0.1",
       {"left left-program exit 0", "left left-program exit 1602", "ran exit 0"}},
      {"one a signal ends",
       "sh -c 'sleep 0.2; kill -9 $$' & exit 0",
       {"left sh signal 9", "ran exit 0"}},
      {"nothing left behind", "exit 5", {"ran exit 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(test::run_program(QUORVAN_AWAIT_LEFT, {report, "/bin/sh", "-c", c.script}), 0);
    EXPECT_EQ(sorted_lines(report), c.lines);
  }
  EXPECT_EQ(test::run_program(QUORVAN_AWAIT_LEFT, {report, "/no/such/program"}), 0);
  EXPECT_EQ(sorted_lines(report), std::vector<std::string>{"ran exit 127"});
  EXPECT_EQ(test::run_program(QUORVAN_AWAIT_LEFT, {report, "sh"}), 2);
}

}  // namespace
}  // namespace quorvan::testing
