#include "platform/model/user_interaction.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"

extern char** environ;

namespace quorvan::platform {

namespace {

std::filesystem::path desktop_file(std::string_view name) {
  auto root = machine_root();
  return (root.ok() ? root.value() : std::filesystem::path("/nonexistent")) / "desktop" /
         std::string(name);
}

// Line feeds and backslashes escaped, so a record is one line.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

// Several programs of one machine may show boxes at once: the desktop folder's lock orders them.
class DesktopLock {
 public:
  DesktopLock() {
    std::error_code ec;
    std::filesystem::create_directories(desktop_file("").parent_path(), ec);
    fd_ = ::open(desktop_file(".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  DesktopLock(const DesktopLock&) = delete;
  DesktopLock& operator=(const DesktopLock&) = delete;
  ~DesktopLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// The next scripted answer, taken off the list; none when the list is empty or unreadable.
std::optional<int> take_answer() {
  const auto path = desktop_file("answers");
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string first;
  std::string rest;
  std::getline(in, first);
  std::ostringstream tail;
  tail << in.rdbuf();
  rest = tail.str();
  int value = 0;
  const auto parsed = std::from_chars(first.data(), first.data() + first.size(), value);
  if (auto written = write_file_atomically(path, rest); !written.ok()) return std::nullopt;
  if (parsed.ec != std::errc() || parsed.ptr != first.data() + first.size()) return std::nullopt;
  return value;
}

}  // namespace

int show_message_box(std::string_view caption, std::string_view text, std::uint32_t flags) {
  DesktopLock lock;
  {
    std::ofstream out(desktop_file("messages"), std::ios::app);
    out << flags << '\t' << escaped(caption) << '\t' << escaped(text) << '\n';
  }
  const bool yes_no = (flags & 0xF) == kMbYesNo;
  return take_answer().value_or(yes_no ? kIdNo : kIdOk);
}

std::vector<ShownMessage> shown_messages() {
  DesktopLock lock;
  std::vector<ShownMessage> shown;
  std::ifstream in(desktop_file("messages"));
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find('\t');
    const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) continue;
    ShownMessage message;
    const auto parsed = std::from_chars(line.data(), line.data() + first, message.flags);
    if (parsed.ec != std::errc()) continue;
    message.caption = unescaped(std::string_view(line).substr(first + 1, second - first - 1));
    message.text = unescaped(std::string_view(line).substr(second + 1));
    shown.push_back(std::move(message));
  }
  return shown;
}

namespace {

base::Result<void, Win32Error> record_progress_call(std::string_view call) {
  if (auto fault = injected_fault("IProgressDialog")) return base::fail(Win32Error{*fault});
  DesktopLock lock;
  std::ofstream(desktop_file("progress"), std::ios::app) << escaped(call) << '\n';
  return {};
}

}  // namespace

base::Result<ProgressDialog, Win32Error> ProgressDialog::create() {
  if (auto fault = injected_fault("CoCreateInstance")) return base::fail(Win32Error{*fault});
  return ProgressDialog();
}

base::Result<void, Win32Error> ProgressDialog::set_title(std::string_view text) const {
  return record_progress_call("title " + std::string(text));
}

base::Result<void, Win32Error> ProgressDialog::set_line(std::string_view text) const {
  return record_progress_call("line " + std::string(text));
}

base::Result<void, Win32Error> ProgressDialog::start() const { return record_progress_call("start"); }

base::Result<void, Win32Error> ProgressDialog::stop() const { return record_progress_call("stop"); }

bool ProgressDialog::has_user_cancelled() const {
  std::error_code ec;
  return std::filesystem::exists(desktop_file("progress.cancel"), ec);
}

std::vector<std::string> progress_dialog_calls() {
  DesktopLock lock;
  std::vector<std::string> calls;
  std::ifstream in(desktop_file("progress"));
  for (std::string line; std::getline(in, line);) calls.push_back(unescaped(line));
  return calls;
}

base::Result<std::uint32_t, Win32Error> run_elevated_and_wait(
    const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  {
    std::ifstream in(desktop_file("elevation"));
    std::string word;
    if (in >> word && word == "decline") return base::fail(Win32Error{kErrorCancelled});
  }
  std::vector<std::string> words;
  words.push_back(program.string());
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned =
      ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) return base::fail(Win32Error{win32_from_errno(spawned)});
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return base::fail(Win32Error{win32_from_errno(errno)});
  }
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  return base::fail(Win32Error{win32::kOperationAborted});
}

}  // namespace quorvan::platform
