#include "client_core/games/game_suggestions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "backend_client/async.hpp"
#include "base/hex.hpp"
#include "base/run_blocking.hpp"
#include "client_core/settings/client_context.hpp"
#include "client_core/games/executable_publisher.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/processes/process_watch.hpp"
#include "platform/utf16.hpp"

namespace quorvan::client_core {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

bool ends_with_exe(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  std::ranges::transform(tail, tail.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return tail == ".exe";
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool still_open(const OpenGameWindow& selection, const OpenProgramSource& source) {
  const auto open = list_open_game_windows(source);
  return std::ranges::any_of(open, [&](const OpenGameWindow& entry) {
    return entry.process_id == selection.process_id && entry.executable == selection.executable &&
           entry.path == selection.path;
  });
}

// Closes the executable on every way out of the inspection.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

base::Error sentence(std::string_view text) { return base::Error{std::string(text)}; }

}  // namespace

OpenProgramSource system_open_program_source() {
  OpenProgramSource source;
  source.windows = [] { return platform::list_windows(); };
  source.image_path = [](std::uint32_t pid) { return platform::process_image_path(pid); };
  source.own_process_id = platform::current_process_id();
  source.publisher = [](const fs::path& file) -> std::optional<std::string> {
    // The inspected file is the game's program: its signature is read as a program's.
    auto signer = read_authenticode_publisher_as(file, kPeImageSubject);
    if (!signer) return std::nullopt;
    return std::move(signer).value();
  };
  return source;
}

bool collect_open_game_window(const platform::ListedWindow& window, const OpenProgramSource& source,
                              std::vector<OpenGameWindow>& list) {
  if (window.pid == 0 || window.pid == source.own_process_id) return true;
  auto image = source.image_path(window.pid);
  if (!image) return true;
  fs::path path(*image);
  std::string name = path.filename().string();
  if (name.empty() || !platform::utf16_from_utf8(name)) return true;
  if (!ends_with_exe(name)) return true;
  const bool known = std::ranges::any_of(
      list, [&](const OpenGameWindow& entry) { return entry.executable == name; });
  if (!known) list.push_back({std::move(name), std::move(path), window.pid});
  return true;
}

std::vector<OpenGameWindow> list_open_game_windows(const OpenProgramSource& source) {
  std::vector<OpenGameWindow> list;
  for (const auto& window : source.windows()) {
    if (!collect_open_game_window(window, source, list)) break;
  }
  std::ranges::sort(list, [](const OpenGameWindow& a, const OpenGameWindow& b) {
    return a.executable < b.executable;
  });
  return list;
}

base::Result<api_types::GameSuggestionRequest> inspect_selected_game(
    const OpenGameWindow& selection, const OpenProgramSource& source) {
  if (!still_open(selection, source)) return base::fail(sentence(kSuggestionGameClosed));
  OpenFile file(::open(selection.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) return base::fail(sentence(kSuggestionUnreadable));
  struct stat details {};
  if (::fstat(file.fd(), &details) != 0) return base::fail(sentence(kSuggestionNoDetails));
  const auto size = static_cast<std::uint64_t>(details.st_size);
  if (details.st_size < 1 || size > kMostSuggestedImageBytes) {
    return base::fail(sentence(kSuggestionBadSize));
  }
  platform::Sha256Stream digest;
  std::uint64_t hashed = 0;
  std::array<std::uint8_t, 64 * 1024> block{};
  for (;;) {
    const ssize_t n = ::read(file.fd(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(sentence(kSuggestionReadFailed));
    if (n == 0) break;
    digest.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
    hashed += static_cast<std::uint64_t>(n);
  }
  // A signer that cannot be read leaves the publisher out; it does not stop the suggestion.
  std::optional<std::string> publisher = source.publisher ? source.publisher(selection.path)
                                                          : std::nullopt;
  // A size that changed while it was read means the program's file was replaced under it.
  if (hashed != size) return base::fail(sentence(kSuggestionGameClosed));
  if (!still_open(selection, source)) return base::fail(sentence(kSuggestionGameClosed));
  const auto sum = digest.finish();
  return api_types::GameSuggestionRequest{ascii_lower(selection.executable), base::hex_encode(sum),
                                          size, std::move(publisher)};
}

asio::awaitable<std::optional<std::string>> send_game_suggestion(
    std::optional<SuggestionTarget> target, OpenGameWindow chosen, base::BlockingSpawner pool,
    OpenProgramSource source) {
  if (!target || !target->client) co_return std::string(kSuggestionSignIn);
  auto job = [chosen = std::move(chosen), source = std::move(source)] {
    return inspect_selected_game(chosen, source);
  };
  auto inspecting = base::run_blocking(pool, std::move(job));
  auto inspection = co_await std::move(inspecting);
  if (!inspection) co_return std::string(kSuggestionNotInspected);
  if (!*inspection) co_return inspection->error().message;
  auto url = route_rules::join_api_url(target->routing_base, "v1/game-suggestions");
  if (!url) co_return std::string(kSuggestionNotSent);
  backend_client::Request request;
  request.method = "POST";
  request.target = url->path;
  request.headers.push_back({"Authorization", "Bearer " + target->bearer});
  request.headers.push_back({"Content-Type", "application/json"});
  api_types::write_game_suggestion_request_json(inspection->value(), request.body);
  // The reply's body is not read: its status says all.
  backend_client::Limits limits;
  limits.deadline = kClientRequestLimit;
  limits.sink = backend_client::BodySink{[](const backend_client::Response&) { return false; },
                                         [](std::string_view) { return false; }};
  auto exchange = backend_client::async_exchange(*target->client, std::move(request), limits);
  auto reply = co_await std::move(exchange);
  if (!reply || reply->status >= 400) co_return std::string(kSuggestionNotSent);
  co_return std::nullopt;
}

SuggestionPickup take_suggestion_answer(std::unique_ptr<SuggestionAnswer::Receiver>& pending,
                                        std::string& message) {
  if (!pending) return SuggestionPickup::idle;
  std::optional<std::optional<std::string>> answer;
  switch (pending->try_take(answer)) {
    case SuggestionAnswer::Receiver::Outcome::timed_out:
      return SuggestionPickup::waiting;
    case SuggestionAnswer::Receiver::Outcome::closed:
      pending.reset();
      message = std::string(kSuggestionInterrupted);
      return SuggestionPickup::interrupted;
    case SuggestionAnswer::Receiver::Outcome::value:
      break;
  }
  pending.reset();
  message = answer->has_value() ? std::move(**answer) : std::string(kSuggestionReceived);
  return SuggestionPickup::answered;
}

}  // namespace quorvan::client_core
