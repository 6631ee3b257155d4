#include "testing/rigs/demo_game_run.hpp"

namespace quorvan::testing {

namespace {

constexpr const char* kConnectionBytes = "65536";
constexpr const char* kDatagrams = "8";
constexpr std::size_t kDatagramCount = 8;

}  // namespace

std::string line_word(const std::string& line, const std::string& key) {
  // A whole word only: "sent=" is not found inside "bytes_sent=".
  const std::string word = key + "=";
  for (auto at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
    if (at != 0 && line[at - 1] != ' ') continue;
    const auto from = at + word.size();
    return line.substr(from, line.find(' ', from) - from);
  }
  return {};
}

std::vector<std::string> DemoGamePlay::shortfalls() const {
  std::vector<std::string> found;
  if (line_word(tcp, "intact") != "yes") found.push_back("game tcp: " + tcp);
  if (line_word(udp, "sent") != kDatagrams || line_word(udp, "received") != kDatagrams) {
    found.push_back("game udp: " + udp);
  }
  if (game_exit != 0) found.push_back("game exit " + std::to_string(game_exit));
  if (echo_exit != 0) found.push_back("echo destination exit " + std::to_string(echo_exit));
  if (connections != 1) found.push_back("connections " + std::to_string(connections));
  if (datagrams != kDatagramCount) found.push_back("datagrams " + std::to_string(datagrams));
  for (const auto& record : not_carried) found.push_back("not carried: " + record);
  return found;
}

DemoGameRun::DemoGameRun(const std::filesystem::path& image, const std::string& demo_game,
                         const std::string& divert_library, const std::string& echo_destination) {
  echo_ = std::make_unique<SpawnedProgram>(std::vector<std::string>{echo_destination});
  const std::string ready = echo_->line();
  const std::string tcp = line_word(ready, "tcp");
  const std::string udp = line_word(ready, "udp");
  if (tcp.empty() || udp.empty()) return;
  std::error_code failed;
  std::filesystem::create_directories(image.parent_path(), failed);
  if (failed || !std::filesystem::copy_file(demo_game, image, failed)) return;
  game_ = std::make_unique<SpawnedProgram>(
      std::vector<std::string>{image.string(), "--gate", tcp, udp, kConnectionBytes, kDatagrams},
      std::vector<std::string>{"LD_PRELOAD=" + divert_library});
  waiting_ = game_->line() == "waiting pid=" + std::to_string(game_->pid());
}

DemoGamePlay DemoGameRun::play(pid_t carrier) {
  DemoGamePlay play;
  if (!waiting_ || !game_->say("play")) return play;
  play.tcp = game_->line();
  play.udp = game_->line();
  std::vector<std::string> rest;
  play.game_exit = game_->finish(rest);
  std::vector<std::string> records;
  play.echo_exit = echo_->stop(records);
  const std::string sender = std::to_string(carrier);
  for (const auto& record : records) {
    const bool connection = record.starts_with("tcp ");
    const bool datagram = record.starts_with("udp ");
    if (!connection && !datagram) continue;
    if (connection) ++play.connections;
    if (datagram) ++play.datagrams;
    if (line_word(record, "pid") != sender ||
        (connection && line_word(record, "received") != kConnectionBytes)) {
      play.not_carried.push_back(record);
    }
  }
  return play;
}

}  // namespace quorvan::testing
