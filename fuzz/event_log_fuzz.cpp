// A source's event log file as the crash-history reader reads it. Every record it reads is
// reported again through the writer, and the written log must read back as the same records.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/event_log.hpp"
#include "platform/machine_root.hpp"

namespace fz = quorvan::fuzz;
namespace pf = quorvan::platform;

namespace {

// The writer finds the log under the machine root named in the environment.
const std::filesystem::path& machine_root() {
  static const std::filesystem::path root = [] {
    const auto path = fz::scratch_folder() / "machine";
    std::filesystem::create_directories(path);
    ::setenv(pf::kMachineRootVariable, path.c_str(), 1);
    return path;
  }();
  return root;
}

void put_log(std::string_view source, std::string_view bytes) {
  std::filesystem::create_directories(machine_root() / "eventlog");
  std::ofstream(machine_root() / "eventlog" / (std::string(source) + ".jsonl"),
                std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  const std::string_view text = fz::as_text(data, size);
  put_log("read", text);
  const auto records = pf::read_event_records(machine_root(), "read");
  if (!records) return 0;

  put_log("written", {});
  auto handle = pf::register_event_source("written");
  fz::require(handle.ok(), "the event source does not register");
  for (const auto& r : *records) {
    // The writer takes the type and category as 16-bit values.
    if (r.event_type > 0xFFFF || r.category > 0xFFFF) continue;
    const auto reported =
        pf::report_event(*handle, static_cast<std::uint16_t>(r.event_type),
                         static_cast<std::uint16_t>(r.category), r.event_id, r.strings, r.data);
    fz::require(reported.ok(), "a record the reader read cannot be reported");
  }
  const auto again = pf::read_event_records(machine_root(), "written");
  fz::require(again.ok(), "a written event log does not read back",
              again ? std::string_view{} : std::string_view(again.error().message));
  std::size_t at = 0;
  for (const auto& r : *records) {
    if (r.event_type > 0xFFFF || r.category > 0xFFFF) continue;
    fz::require(at < again->size(), "a reported record is missing from the log");
    const auto& w = (*again)[at++];
    // The writer stamps its own time and process.
    fz::require(w.event_type == r.event_type && w.category == r.category &&
                    w.event_id == r.event_id && w.strings == r.strings && w.data == r.data,
                "a reported record reads back different");
  }
  fz::require(at == again->size(), "the written log holds more records than were reported");
  pf::deregister_event_source(*handle);
  return 0;
}
