#pragma once

// The event log: append-only records per source under <root>/eventlog/, one JSON record a line.
// Texts are kept as UTF-8: a byte sequence that is not UTF-8 is written as U+FFFD.
// Writers register a source, report events and deregister; readers (tests, crash history) read a
// source's records back in order. RegisterEventSourceW and ReportEventW can be made to fail with
// injected faults of those names.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

namespace event_type {
inline constexpr std::uint16_t kError = 1;
inline constexpr std::uint16_t kWarning = 2;
inline constexpr std::uint16_t kInformation = 4;
}  // namespace event_type

struct EventSourceHandle {
  std::string source;
  std::filesystem::path file;
};

struct EventRecord {
  std::uint64_t time_generated = 0;  // seconds since the Unix epoch
  std::uint32_t event_type = 0;
  std::uint32_t category = 0;
  std::uint32_t event_id = 0;
  std::uint32_t process_id = 0;
  std::vector<std::string> strings;
  std::vector<std::uint8_t> data;

  friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

base::Result<EventSourceHandle, Win32Error> register_event_source(std::string_view source);
base::Result<void, Win32Error> report_event(const EventSourceHandle& handle,
                                            std::uint16_t event_type, std::uint16_t category,
                                            std::uint32_t event_id,
                                            std::span<const std::string> strings,
                                            std::span<const std::uint8_t> data = {});
void deregister_event_source(EventSourceHandle& handle);

// The records of one source, oldest first (none when the source never wrote). A line that is not
// a record (foreign, or cut short by a crash) is refused on its own and counted in
// `refused_lines` when given; the records around it are still read.
base::Result<std::vector<EventRecord>> read_event_records(const std::filesystem::path& root,
                                                          std::string_view source,
                                                          std::size_t* refused_lines = nullptr);

// One record of the System log with the source that wrote it.
struct SourcedEventRecord {
  std::string source;
  EventRecord record;
};

// The System log read backwards: the records of every source, newest first (by the time they
// were generated, then latest written first), at most `limit` of them.
base::Result<std::vector<SourcedEventRecord>> read_system_log_backwards(
    const std::filesystem::path& root, std::size_t limit);

// The records of one provider with one event id generated within `max_age` before `now_unix`
// (seconds since 1970), newest first. The fault "EvtQuery" makes the query fail with its code, as
// a log that cannot be opened; the fault "EvtNext" makes it fail the same way, as a read that
// breaks off.
base::Result<std::vector<EventRecord>> query_event_records(const std::filesystem::path& root,
                                                           std::string_view provider,
                                                           std::uint32_t event_id,
                                                           std::uint64_t max_age_seconds,
                                                           std::uint64_t now_unix);

// The record as the event log renders it as event XML (EvtRenderEventXml): UTF-16 text ending
// with one NUL, an <Event> with its <System> part (<Provider Name>, <EventID>, <TimeCreated
// SystemTime> in UTC to the second, "Z" at the end) and an <EventData> of one <Data> per string.
// The provider's manifest names the data: "Application Error" names its fifteen strings (AppName,
// AppVersion, AppTimeStamp, ModuleName, ModuleVersion, ModuleTimeStamp, ExceptionCode,
// FaultingOffset, ProcessId, ProcessCreationTime, AppPath, ModulePath, IntegratorReportId,
// PackageFullName, PackageRelativeAppId); any other data is unnamed.
std::u16string render_event_xml(std::string_view provider, const EventRecord& record);

}  // namespace quorvan::platform
