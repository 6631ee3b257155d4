// tolvar-game: a stand-in for the game whose own log the client reads its battle ping from. As
// the game does, it starts a fresh "Player.log" in "Morvel/Tolvar" under the player's
// LocalAppDataLow folder (the one before is kept as "Player-prev.log"), writes a few lines of its
// own start, then measures its battle server once a second and logs each measurement as the game
// logs it; it writes every line whole, and keeps the file open while it runs.
//
//   tolvar-game SERVER PING SECONDS
//
// SERVER is the battle server's IPv4 address named on each ping line and PING the milliseconds
// it reports; it runs SECONDS seconds, or until it is terminated, and prints "logging to
// <path>" once its log is open.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files/foreign_file.hpp"

namespace {

volatile std::sig_atomic_t stopping = 0;

void stop(int) { stopping = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tolvar-game SERVER PING SECONDS\n");
    return 2;
  }
  const std::string server = argv[1];
  const int ping = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  if (ping < 0 || seconds <= 0) {
    std::fprintf(stderr, "tolvar-game: PING must be a number and SECONDS a positive number\n");
    return 2;
  }
  auto folder = quorvan::platform::local_app_data_low_dir();
  if (!folder) {
    std::fprintf(stderr, "tolvar-game: the player's LocalAppDataLow folder is unknown\n");
    return 1;
  }
  const auto log = *folder / "Morvel" / "Tolvar" / "Player.log";
  std::error_code error;
  std::filesystem::create_directories(log.parent_path(), error);
  std::filesystem::rename(log, log.parent_path() / "Player-prev.log", error);
  std::FILE* out = std::fopen(log.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "tolvar-game: cannot open %s\n", log.c_str());
    return 1;
  }
  std::signal(SIGTERM, stop);
  std::signal(SIGINT, stop);
  std::fprintf(out, "Initialize engine version: 1.0 (tolvar-game)\n");
  std::fprintf(out, "[Network] ConnectUpdater.Start id=battle address=%s\n", server.c_str());
  std::fflush(out);
  std::printf("logging to %s\n", log.c_str());
  std::fflush(stdout);
  for (int i = 0; i < seconds && stopping == 0; ++i) {
    // Each measurement is one whole line, flushed at once, as the game's logger writes it.
    std::fprintf(out, "[Network] ConnectUpdater.GetPing completed id=battle address=%s ping=%d\n",
                 server.c_str(), ping);
    std::fflush(out);
    timespec second{1, 0};
    while (nanosleep(&second, &second) != 0 && stopping == 0) {
    }
  }
  std::fclose(out);
  return 0;
}
