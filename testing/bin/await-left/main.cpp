// await-left: runs a program that starts another and ends without waiting for it, as the
// launcher starts a setup or the client, and awaits what it leaves behind:
//
//   await-left REPORT PROGRAM [ARGUMENT...]
//
// It takes the processes its descendants leave behind as their parent (a child subreaper), runs
// PROGRAM (an absolute path) to its end and then awaits every process left behind. REPORT gets a
// line for each process as it ends: "ran exit <code>" for PROGRAM, "left <name> exit <code>" for
// one left behind, <name> its command name as the kernel keeps it (the first 15 bytes of its
// program's file name); <code> is the exit code the process meant (3010 and 1602 read back from
// their low bytes), "signal <number>" in its place for one a signal ended. PROGRAM not started
// is "ran exit 127". Exit 0 once all have ended, 1 when it cannot take them, 2 bad arguments.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/processes/exit_codes.hpp"

namespace {

// The command name of a process that has ended and not yet been reaped.
std::string command_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(in), {}};
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "?";
  return stat.substr(open + 1, close - open - 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argv[2][0] != '/') {
    std::fprintf(stderr, "usage: await-left REPORT PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  std::FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr) {
    std::fprintf(stderr, "await-left: cannot write %s\n", argv[1]);
    return 1;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "await-left: cannot take the processes left behind\n");
    return 1;
  }
  std::fflush(nullptr);
  const pid_t program = ::fork();
  if (program < 0) {
    std::fprintf(stderr, "await-left: cannot fork\n");
    return 1;
  }
  if (program == 0) {
    std::fclose(report);
    ::execv(argv[2], argv + 2);
    std::fprintf(stderr, "await-left: cannot start %s\n", argv[2]);
    ::_exit(127);
  }
  // Each process is named while it is still there to be named, then reaped.
  for (;;) {
    siginfo_t ended{};
    if (::waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: nothing is left
    }
    const pid_t pid = ended.si_pid;
    const std::string name = pid == program ? std::string() : command_name(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string end = "signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
      const auto meant =
          quorvan::platform::exchanged_exit_code(static_cast<std::uint32_t>(WEXITSTATUS(status)));
      end = "exit " + std::to_string(meant);
    }
    if (pid == program) {
      std::fprintf(report, "ran %s\n", end.c_str());
    } else {
      std::fprintf(report, "left %s %s\n", name.c_str(), end.c_str());
    }
    std::fflush(report);
  }
  std::fclose(report);
  return 0;
}
