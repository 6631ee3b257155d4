#include "v1_client_service/route_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "testing/processes/crash_loop.hpp"
#include "testing/processes/process_threads.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::TemporaryDirectory;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(RouteFilePath, FollowsLocalAppDataAndIsNoneWithoutIt) {
  ::setenv("LOCALAPPDATA", "/users/a/local", 1);
  auto path = v1_route_file_path(kV1DevRouteFolder);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, fs::path("/users/a/local/Quorvan Route/QuorvanV1DevRoute/route-evidence.json"));
  EXPECT_EQ(warm_exits_path_beside(*path),
            fs::path("/users/a/local/Quorvan Route/QuorvanV1DevRoute/warm-exits.json"));
  EXPECT_EQ(temporary_path_of(*path).filename(), "route-evidence.json.tmp");
  EXPECT_EQ(temporary_path_of(warm_exits_path_beside(*path)).filename(), "warm-exits.json.tmp");

  ::unsetenv("LOCALAPPDATA");
  EXPECT_FALSE(v1_route_file_path(kV1DevRouteFolder).has_value());
}

TEST(RouteFiles, NoPathReadsAndWritesNothingSilently) {
  ::testing::internal::CaptureStderr();
  write_json_file_atomically(std::nullopt, "{}", "routing evidence");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(load_route_evidence(std::nullopt, 0), new_evidence_store());
  EXPECT_EQ(load_warm_exits(std::nullopt, 0), WarmExits{});
}

TEST(RouteFiles, EvidenceLimitIsInclusive) {
  TemporaryDirectory dir;
  const fs::path file = dir.path() / "route-evidence.json";
  struct Case {
    std::uintmax_t size;
    bool read;
  };
  for (const Case& c :
       {Case{kRouteEvidenceLimit, true}, Case{kRouteEvidenceLimit + 1, false}, Case{0, true}}) {
    write_all(file, std::string(static_cast<std::size_t>(c.size), 'x'));
    auto bytes = read_file_capped(file, kRouteEvidenceLimit);
    EXPECT_EQ(bytes.has_value(), c.read) << c.size;
    if (bytes) {
      EXPECT_EQ(bytes->size(), c.size);
    }
  }
  EXPECT_FALSE(read_file_capped(dir.path() / "absent.json", kRouteEvidenceLimit).has_value());
}

TEST(RouteFiles, DamagedFilesLoadAsEmptyRecords) {
  TemporaryDirectory dir;
  const fs::path evidence = dir.path() / "route-evidence.json";
  const fs::path warm = dir.path() / "warm-exits.json";
  const std::uint64_t now = 1'000'000;
  // Good files give their records.
  write_all(evidence,
            R"({"version":2,"prefixes":{"p4:1.2.3":{"direct":{"ms":12,"count":1,"at":999990},)"
            R"("updated_at":999990}}})");
  write_all(warm, R"({"version":1,"games":{"g":{"fra-1":{"last_used":999000,"sessions":3}}}})");
  const EvidenceStore good_evidence = load_route_evidence(evidence, now);
  ASSERT_EQ(good_evidence.prefixes.size(), 1u);
  ASSERT_TRUE(good_evidence.prefixes.at("p4:1.2.3").direct.has_value());
  EXPECT_EQ(good_evidence.prefixes.at("p4:1.2.3").direct->ms, 12.0f);
  const WarmExits good_warm = load_warm_exits(warm, now);
  ASSERT_EQ(good_warm.games.size(), 1u);
  EXPECT_EQ(good_warm.games.at("g").at("fra-1"), (Use{999000, 3}));

  // Damaged ones give the empty stores.
  write_all(evidence, "{not json");
  write_all(warm, "\x01\x02");
  EXPECT_EQ(load_route_evidence(evidence, now), new_evidence_store());
  EXPECT_EQ(load_warm_exits(warm, now), WarmExits{});
  // A warm-exit file over its limit is refused whole, however good its content.
  write_all(warm, R"({"version":1,"games":{"g":{"fra-1":{"last_used":999000,"sessions":3}}}})" +
                      std::string(kWarmExitsFileLimit, ' '));
  EXPECT_EQ(load_warm_exits(warm, now), WarmExits{});
  // A folder in place of the file is a read failure, not a crash.
  EXPECT_EQ(load_warm_exits(dir.path(), now), WarmExits{});
  EXPECT_EQ(load_route_evidence(dir.path(), now), new_evidence_store());
}

TEST(RouteFiles, SaveCreatesMissingFoldersAndReplacesContent) {
  TemporaryDirectory dir;
  const fs::path target = dir.path() / "Quorvan Route" / "QuorvanV1DevRoute" / "warm-exits.json";
  ::testing::internal::CaptureStderr();
  write_json_file_atomically(target, R"({"a":1})", "exit history");
  write_json_file_atomically(target, R"({"a":2})", "exit history");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_all(target), R"({"a":2})");
  EXPECT_FALSE(fs::exists(temporary_path_of(target)));
}

TEST(RouteFiles, FailedRenameKeepsTargetAndTemporaryAndReportsOneLine) {
  TemporaryDirectory dir;
  // A non-empty folder under the target's name cannot be replaced by a file.
  const fs::path target = dir.path() / "route-evidence.json";
  fs::create_directories(target);
  write_all(target / "kept", "old");
  ::testing::internal::CaptureStderr();
  write_json_file_atomically(target, R"({"new":true})", "routing evidence");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A file cannot take the place of a folder: the system's own text for EISDIR.
  EXPECT_EQ(err, "V1 routing evidence not saved: Is a directory\n");
  EXPECT_EQ(read_all(target / "kept"), "old");
  EXPECT_EQ(read_all(temporary_path_of(target)), R"({"new":true})");
}

TEST(RouteFiles, FolderThatCannotBeCreatedIsReported) {
  TemporaryDirectory dir;
  write_all(dir.path() / "blocker", "file");
  ::testing::internal::CaptureStderr();
  write_json_file_atomically(dir.path() / "blocker" / "sub" / "warm-exits.json", "{}",
                             "exit history");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "V1 exit history not saved: Not a directory\n");
}

// Stopped or failed at any write, flush, rename or folder flush, a save leaves the previous file
// or the new one, for both files the route task keeps.
TEST(RouteFiles, ASaveIsOldOrNewAfterEveryFileStep) {
  TemporaryDirectory dir;
  const std::string before = R"({"saved":"before"})";
  const std::string after = R"({"saved":"after, and longer than before"})";
  const fs::path evidence = dir.path() / std::string(kRouteEvidenceFile);
  for (const fs::path& target : {evidence, warm_exits_path_beside(evidence)}) {
    quorvan::testing::CrashCommit save;
    save.prepare = [&] {
      fs::remove(temporary_path_of(target));
      ::testing::internal::CaptureStderr();
      write_json_file_atomically(target, before, "routing evidence");
      ASSERT_EQ(::testing::internal::GetCapturedStderr(), "");
    };
    save.commit = [&] {
      write_json_file_atomically(target, after, "routing evidence");
      return true;
    };
    save.inspect = [&] {
      auto bytes = read_file_capped(target, kRouteEvidenceLimit);
      if (bytes == before) return quorvan::testing::StoredState::old_state;
      return bytes == after ? quorvan::testing::StoredState::new_state
                            : quorvan::testing::StoredState::damaged;
    };
    save.reports_failure = false;  // it only prints its failures
    auto report = quorvan::testing::run_crash_loop(save);
    EXPECT_TRUE(report.faults.empty()) << target << ": " << report.faults.front();
    EXPECT_EQ(report.steps, 4u) << target;
  }
}

// A save killed at any moment leaves the previous good file or the new one, never a mix.
TEST(RouteFiles, KillDuringSaveNeverLeavesPartialTarget) {
  TemporaryDirectory dir;
  const fs::path target = dir.path() / "route-evidence.json";
  const std::string first(1 << 20, 'a');
  const std::string second(1 << 20, 'b');
  write_json_file_atomically(target, first, "routing evidence");
  // The children run ordinary code: sound only while this process has no other threads.
  ASSERT_EQ(quorvan::testing::thread_count(), 1u);
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) write_json_file_atomically(target, i % 2 ? first : second, "x");
    }
    ::usleep(static_cast<useconds_t>(700 * round + 300));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string now = read_all(target);
    EXPECT_TRUE(now == first || now == second) << "round " << round << " size " << now.size();
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
