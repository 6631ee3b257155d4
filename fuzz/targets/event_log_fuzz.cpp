// A source's event log file as the crash-history reader reads it. Every record it reads is
// reported again through the writer, and the written log must read back as the same records.
// The other way round, the input's bytes are reported as event strings and data: whatever the
// writer accepts must read back, with nothing refused, as the same text (each byte that does not
// start a well-formed UTF-8 sequence written as U+FFFD).

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/model/event_log.hpp"
#include "platform/files/machine_root.hpp"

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

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 (Unicode's table of
// well-formed byte sequences, written out separately from the writer's own decoding).
std::size_t well_formed_length(std::string_view s) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const auto in = [](std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; };
  const std::uint8_t b0 = at(0);
  if (b0 <= 0x7F) return 1;
  std::size_t length = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (in(b0, 0xC2, 0xDF)) {
    length = 2;
  } else if (in(b0, 0xE0, 0xEF)) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length || !in(at(1), lo, hi)) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!in(at(k), 0x80, 0xBF)) return 0;
  }
  return length;
}

std::string expected_text(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const std::size_t n = well_formed_length(s);
    out += n == 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(0, n);
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

// Each string is a length byte and that many bytes (the last takes what is left), so a string
// can hold any byte, line ends and NULs included.
std::vector<std::string> split_strings(std::string_view input) {
  std::vector<std::string> strings;
  while (!input.empty()) {
    const std::size_t length = static_cast<std::uint8_t>(input.front());
    input.remove_prefix(1);
    const std::size_t taken = std::min(length, input.size());
    strings.emplace_back(input.substr(0, taken));
    input.remove_prefix(taken);
  }
  return strings;
}

void check_written_first(std::string_view input) {
  put_log("reported", {});
  auto handle = pf::register_event_source("reported");
  fz::require(handle.ok(), "the event source does not register");
  const auto strings = split_strings(input);
  const auto data = fz::as_bytes(input);
  const auto reported = pf::report_event(*handle, pf::event_type::kWarning, 7, 0xC0DE, strings,
                                         data);
  pf::deregister_event_source(*handle);
  if (!reported) return;
  std::size_t refused = 0;
  const auto read = pf::read_event_records(machine_root(), "reported", &refused);
  fz::require(read.ok(), "a log the writer wrote cannot be read",
              read ? std::string_view{} : std::string_view(read.error().message));
  fz::require(refused == 0, "the reader refused a record the writer wrote");
  fz::require(read->size() == 1, "one report does not read back as one record");
  const auto& r = read->front();
  fz::require(r.event_type == pf::event_type::kWarning && r.category == 7 && r.event_id == 0xC0DE,
              "a reported record's numbers read back different");
  fz::require(r.data.size() == data.size() && std::equal(data.begin(), data.end(), r.data.begin()),
              "a reported record's data reads back different");
  fz::require(r.strings.size() == strings.size(), "a reported record's strings are not all there");
  for (std::size_t k = 0; k < strings.size(); ++k) {
    fz::require(r.strings[k] == expected_text(strings[k]),
                "a reported string reads back as other text", r.strings[k]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  const std::string_view text = fz::as_text(data, size);
  check_written_first(text);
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
