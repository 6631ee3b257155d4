#include "platform/event_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "platform/machine_root.hpp"

namespace quorvan::base::json {

template <>
struct RecordTraits<platform::EventRecord> {
  using T = platform::EventRecord;
  static constexpr std::string_view name = "EventRecord";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("time_generated", &T::time_generated),
      required("event_type", &T::event_type),
      required("category", &T::category),
      required("event_id", &T::event_id),
      required("process_id", &T::process_id),
      required("strings", &T::strings),
      required("data", &T::data),
  };
};

}  // namespace quorvan::base::json

namespace quorvan::platform {

namespace {

bool valid_source(std::string_view source) {
  if (source.empty() || source.size() > 256 || source == "." || source == "..") return false;
  for (char c : source) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

std::filesystem::path source_file(const std::filesystem::path& root, std::string_view source) {
  return root / "eventlog" / (std::string(source) + ".jsonl");
}

}  // namespace

base::Result<EventSourceHandle, Win32Error> register_event_source(std::string_view source) {
  if (auto code = injected_fault("RegisterEventSourceW")) return base::fail(Win32Error{*code});
  if (!valid_source(source)) return base::fail(Win32Error{win32::kInvalidParameter});
  auto root = machine_root();
  if (!root.ok()) return base::fail(Win32Error{win32::kPathNotFound});
  std::error_code ec;
  std::filesystem::create_directories(root.value() / "eventlog", ec);
  if (ec) return base::fail(Win32Error{win32_from_errno(ec.value())});
  return EventSourceHandle{std::string(source), source_file(root.value(), source)};
}

base::Result<void, Win32Error> report_event(const EventSourceHandle& handle,
                                            std::uint16_t event_type, std::uint16_t category,
                                            std::uint32_t event_id,
                                            std::span<const std::string> strings,
                                            std::span<const std::uint8_t> data) {
  if (handle.file.empty()) return base::fail(Win32Error{win32::kInvalidHandle});
  if (auto code = injected_fault("ReportEventW")) return base::fail(Win32Error{*code});
  base::json::Writer w;
  w.begin_object();
  w.key("time_generated");
  w.unsigned_integer(static_cast<std::uint64_t>(std::time(nullptr)));
  w.key("event_type");
  w.unsigned_integer(event_type);
  w.key("category");
  w.unsigned_integer(category);
  w.key("event_id");
  w.unsigned_integer(event_id);
  w.key("process_id");
  w.unsigned_integer(static_cast<std::uint32_t>(::getpid()));
  w.key("strings");
  w.begin_array();
  for (const auto& s : strings) w.string(s);
  w.end_array();
  w.key("data");
  w.begin_array();
  for (auto b : data) w.unsigned_integer(b);
  w.end_array();
  w.end_object();
  std::string line = w.take();
  line += '\n';

  int fd = ::open(handle.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(Win32Error{win32_from_errno(errno)});
  // One record is one write under the file's lock, so records of concurrent writers never mix.
  ::flock(fd, LOCK_EX);
  struct stat before {};
  const bool sized = ::fstat(fd, &before) == 0;
  ssize_t n = ::write(fd, line.data(), line.size());
  int saved = errno;
  // A record cut short (a full disk) is taken back, or it would make every later line unreadable.
  if (n > 0 && n != static_cast<ssize_t>(line.size()) && sized) {
    (void)::ftruncate(fd, before.st_size);
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    return base::fail(Win32Error{n < 0 ? win32_from_errno(saved) : win32::kWriteFault});
  }
  return {};
}

void deregister_event_source(EventSourceHandle& handle) {
  handle.source.clear();
  handle.file.clear();
}

base::Result<std::vector<EventRecord>> read_event_records(const std::filesystem::path& root,
                                                          std::string_view source) {
  if (!valid_source(source)) return base::fail("invalid event source name");
  std::vector<EventRecord> out;
  std::ifstream in(source_file(root, source));
  if (!in) return out;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    auto record = base::json::read_json<EventRecord>(line);
    if (!record.ok()) {
      return base::fail("event record " + std::to_string(number) + ": " + record.error().text());
    }
    out.push_back(std::move(record.value()));
  }
  return out;
}

}  // namespace quorvan::platform
