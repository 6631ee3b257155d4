// test-window: a program with one top-level window in the desktop's window list, as the desktop
// client shows one:
//
//   test-window TITLE [--ignore-close]
//
// The window is listed under TITLE and answers every message. Each WM_CLOSE it is sent writes a
// line "close" on standard output; the first one ends the program with status 0, unless
// --ignore-close is given, when the window stays open until the program is killed.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "platform/processes/window_list.hpp"

int main(int argc, char** argv) {
  namespace p = quorvan::platform;
  const bool ignore_close = argc == 3 && std::string_view(argv[2]) == "--ignore-close";
  if (argc != 2 && !ignore_close) {
    std::fprintf(stderr, "usage: test-window TITLE [--ignore-close]\n");
    return 2;
  }
  std::mutex mutex;
  std::condition_variable asked;
  bool closing = false;
  auto entry = p::WindowListEntry::enter(argv[1], [&](p::WindowMessage message) {
    if (message != p::WindowMessage::close) return true;
    std::lock_guard lock(mutex);
    std::fputs("close\n", stdout);
    std::fflush(stdout);
    if (!ignore_close) closing = true;
    asked.notify_all();
    return true;
  });
  if (!entry) {
    std::fprintf(stderr, "test-window: %s\n", entry.error().message.c_str());
    return 1;
  }
  std::unique_lock lock(mutex);
  asked.wait(lock, [&] { return closing; });
  return 0;
}
