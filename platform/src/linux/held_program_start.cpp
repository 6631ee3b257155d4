// The program runs as a grandchild whose parent ends at once, so it belongs to nobody here and
// leaves no process to reap; a pipe closed on exec tells the caller whether the exec was made.

#include "platform/held_program_start.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/machine_root.hpp"
#include "platform/win32_error.hpp"

extern char** environ;

namespace quorvan::platform {

namespace {

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void run_grandchild(int image, int report, const char* directory, char** argv) {
  const int null_device = ::open("/dev/null", O_RDWR);
  if (null_device >= 0) {
    ::dup2(null_device, 0);
    ::dup2(null_device, 1);
    ::dup2(null_device, 2);
  }
  int error = 0;
  if (::chdir(directory) != 0) {
    error = errno;
  } else {
    ::syscall(SYS_execveat, image, "", argv, environ, AT_EMPTY_PATH);
    error = errno;
  }
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

base::Result<void, std::uint32_t> start_held_program(const FileHandle& image,
                                                     const HeldProgramStart& start) {
  if (auto code = injected_fault("CreateProcessW")) return base::fail(*code);
  if ((start.creation_flags & creation_flags::kCreateBreakawayFromJob) != 0) {
    if (auto code = injected_fault("CreateProcessW.breakaway")) return base::fail(*code);
  }
  if (!image.valid()) return base::fail(win32::kInvalidHandle);
  std::vector<std::string> words;
  words.push_back(start.program.string());
  words.insert(words.end(), start.arguments.begin(), start.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string directory = start.working_directory.string();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::fail(win32_from_errno(errno));
  FileHandle report_read(report[0]);
  FileHandle report_write(report[1]);
  const pid_t child = ::fork();
  if (child < 0) return base::fail(win32_from_errno(errno));
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int error = errno;
      (void)!::write(report_write.get(), &error, sizeof error);
      ::_exit(127);
    }
    if (grandchild == 0) {
      run_grandchild(image.get(), report_write.get(), directory.c_str(), argv.data());
    }
    ::_exit(0);
  }
  report_write = FileHandle();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) return base::fail(win32_from_errno(error));
  return {};
}

}  // namespace quorvan::platform
