#include "platform/model/event_log.hpp"

#include "platform/utf16.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <ctime>
#include <fstream>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"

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
  for (const auto& s : strings) w.string(utf8_lossy(s));
  w.end_array();
  w.key("data");
  w.begin_array();
  for (auto b : data) w.unsigned_integer(b);
  w.end_array();
  w.end_object();
  std::string line = w.take();
  line += '\n';

  FileHandle file(::open(handle.file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!file.valid()) return base::fail(Win32Error{win32_from_errno(errno)});
  // One record is one write under the file's lock, so records of concurrent writers never mix.
  ::flock(file.get(), LOCK_EX);
  struct stat before {};
  const bool sized = ::fstat(file.get(), &before) == 0;
  // A record a crash cut short is ended here, so it costs only itself and not this one.
  char last = '\n';
  if (sized && before.st_size > 0 && ::pread(file.get(), &last, 1, before.st_size - 1) == 1 &&
      last != '\n') {
    line.insert(line.begin(), '\n');
  }
  auto written = append_to_file(file, line);
  // A record cut short (a full disk) is taken back, or it would make every later line unreadable.
  if (!written && sized) (void)::ftruncate(file.get(), before.st_size);
  if (written) written = flush_file(file);
  ::flock(file.get(), LOCK_UN);
  if (!written) {
    const auto& error = written.error();
    return base::fail(Win32Error{error.windows_error.value_or(win32::kWriteFault)});
  }
  return {};
}

void deregister_event_source(EventSourceHandle& handle) {
  handle.source.clear();
  handle.file.clear();
}

base::Result<std::vector<EventRecord>> read_event_records(const std::filesystem::path& root,
                                                          std::string_view source,
                                                          std::size_t* refused_lines) {
  if (!valid_source(source)) return base::fail("invalid event source name");
  std::vector<EventRecord> out;
  std::size_t refused = 0;
  std::ifstream in(source_file(root, source));
  std::string line;
  while (in && std::getline(in, line)) {
    // A foreign or damaged line costs itself only; the records around it stay readable.
    auto record = base::json::read_json<EventRecord>(line);
    if (!record.ok()) {
      ++refused;
      continue;
    }
    out.push_back(std::move(record.value()));
  }
  if (refused_lines != nullptr) *refused_lines = refused;
  return out;
}

base::Result<std::vector<SourcedEventRecord>> read_system_log_backwards(
    const std::filesystem::path& root, std::size_t limit) {
  std::vector<SourcedEventRecord> out;
  std::error_code ec;
  const std::filesystem::path folder = root / "eventlog";
  if (!std::filesystem::exists(folder, ec)) return out;
  std::vector<std::string> sources;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (path.extension() == ".jsonl") sources.push_back(path.stem().string());
  }
  if (ec) return base::fail("event log folder unreadable");
  std::sort(sources.begin(), sources.end());
  // Each source's records are in the order written; walking each from its end and taking the
  // newest head each time gives the whole log newest first.
  std::vector<std::vector<EventRecord>> logs;
  for (const std::string& source : sources) {
    auto records = read_event_records(root, source);
    if (!records.ok()) return base::fail(records.error());
    logs.push_back(std::move(records.value()));
  }
  std::vector<std::size_t> left;
  for (const auto& log : logs) left.push_back(log.size());
  while (out.size() < limit) {
    std::optional<std::size_t> newest;
    for (std::size_t i = 0; i < logs.size(); ++i) {
      if (left[i] == 0) continue;
      if (!newest || logs[i][left[i] - 1].time_generated >
                         logs[*newest][left[*newest] - 1].time_generated) {
        newest = i;
      }
    }
    if (!newest) break;
    --left[*newest];
    out.push_back({sources[*newest], std::move(logs[*newest][left[*newest]])});
  }
  return out;
}

base::Result<std::vector<EventRecord>> query_event_records(const std::filesystem::path& root,
                                                           std::string_view provider,
                                                           std::uint32_t event_id,
                                                           std::uint64_t max_age_seconds,
                                                           std::uint64_t now_unix) {
  for (std::string_view call : {"EvtQuery", "EvtNext"}) {
    if (auto code = injected_fault(call)) {
      return base::fail(base::Error{std::string(call) + ": " + Win32Error{*code}.display()});
    }
  }
  auto records = read_event_records(root, provider);
  if (!records) return base::fail(records.error());
  std::vector<EventRecord> found;
  const std::uint64_t oldest = now_unix > max_age_seconds ? now_unix - max_age_seconds : 0;
  for (auto it = records->rbegin(); it != records->rend(); ++it) {
    if (it->event_id == event_id && it->time_generated >= oldest && it->time_generated <= now_unix) {
      found.push_back(*it);
    }
  }
  return found;
}

namespace {

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr std::string_view kApplicationErrorData[] = {
    "AppName",         "AppVersion",          "AppTimeStamp", "ModuleName",
    "ModuleVersion",   "ModuleTimeStamp",     "ExceptionCode", "FaultingOffset",
    "ProcessId",       "ProcessCreationTime", "AppPath",      "ModulePath",
    "IntegratorReportId", "PackageFullName",  "PackageRelativeAppId"};

}  // namespace

std::u16string render_event_xml(std::string_view provider, const EventRecord& record) {
  const auto seconds = static_cast<std::time_t>(record.time_generated);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char when[40];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S.0000000Z", &utc);
  std::string xml = "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>";
  xml += "<Provider Name='" + xml_escaped(provider) + "'/>";
  xml += "<EventID>" + std::to_string(record.event_id) + "</EventID>";
  xml += "<TimeCreated SystemTime='" + std::string(when) + "'/>";
  xml += "<Execution ProcessID='" + std::to_string(record.process_id) + "'/>";
  xml += "<Channel>Application</Channel></System><EventData>";
  const bool named = provider == "Application Error";
  for (std::size_t i = 0; i < record.strings.size(); ++i) {
    if (named && i < std::size(kApplicationErrorData)) {
      xml += "<Data Name='" + std::string(kApplicationErrorData[i]) + "'>";
    } else {
      xml += "<Data>";
    }
    xml += xml_escaped(record.strings[i]) + "</Data>";
  }
  xml += "</EventData></Event>";
  std::u16string wide = utf16_from_utf8(xml).value_or(u"");
  wide.push_back(u'\0');
  return wide;
}

}  // namespace quorvan::platform
