#include "support/installer_runs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>

namespace quorvan::quorvan_update::test {
namespace {

namespace fs = std::filesystem;

fs::path copy_of_cat(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  EXPECT_TRUE(fs::copy_file("/bin/cat", folder / name));
  return folder / name;
}

}  // namespace

RunningCopy::RunningCopy(const fs::path& folder, const std::string& name)
    : program({copy_of_cat(folder, name).string()}) {
  EXPECT_TRUE(program.say("ready"));
  EXPECT_EQ(program.line(), "ready");
}

std::string client_named_programs() {
  std::string found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::error_code unreadable;
    const fs::path image = fs::read_symlink(entry.path() / "exe", unreadable);
    if (unreadable) continue;
    std::string name = image.filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "quorvanclient.exe" || name == "quorvan.exe") found += image.string() + "\n";
  }
  return found;
}

void expect_installer_run(const fs::path& updates) {
  ASSERT_EQ(::mkfifo((updates / "installer-ran").c_str(), 0600), 0);
}

std::string installer_run(const fs::path& updates) {
  // Opened without waiting for a writer; the wait is for its first bytes, then to its end.
  const int fd = ::open((updates / "installer-ran").c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return "";
  pollfd wait{fd, POLLIN, 0};
  std::string text;
  if (::poll(&wait, 1, 30'000) == 1) {
    ::fcntl(fd, F_SETFL, 0);
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

std::string full_installer_run(const fs::path& updates) {
  return "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/NOCANCEL\n/QUORVANUPDATE=1\n/LOG=" +
         (updates / "install-2.0.0.log").string() + "\n" + updates.string() + "\n";
}

}  // namespace quorvan::quorvan_update::test
