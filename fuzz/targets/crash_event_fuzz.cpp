// What the client reads from the Application event log's crash events, any rendering in their
// place (UTF-16 units as they come, or an XML text): what it reads, and a crash record made of it,
// is UTF-8 the window can draw, and a code it shows is "0x" and one to sixteen upper-case hex
// digits. An event written with the log's own rendering reads back with the strings it carries.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client_gui/tasks/game_crashes.hpp"
#include "fuzz_support.hpp"
#include "platform/model/event_log.hpp"
#include "platform/utf16.hpp"

namespace {

namespace fz = quorvan::fuzz;
namespace cg = quorvan::client_gui;

bool drawable(const std::string& text) {
  return quorvan::platform::utf16_from_utf8(text).has_value();
}

void check_code(std::string_view text) {
  const auto code = cg::normalise_hex_code(text);
  if (!code) return;
  fz::require(code->size() >= 3 && code->size() <= 18 && code->starts_with("0x"),
              "a code of another form", *code);
  for (char c : code->substr(2)) {
    fz::require((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'), "a code of another digit",
                *code);
  }
  fz::require(cg::normalise_hex_code(*code) == code, "a shown code reads as another", *code);
}

void check_rendering(std::u16string rendering) {
  rendering.push_back(u'\0');
  const auto fields = cg::read_crash_event_xml(rendering);
  if (!fields) return;
  for (const std::string* field : {&fields->app_name, &fields->app_path, &fields->module_name,
                                   &fields->exception_code, &fields->faulting_offset,
                                   &fields->system_time}) {
    fz::require(drawable(*field), "a field read is not UTF-8", *field);
  }
  check_code(fields->exception_code);
  check_code(fields->faulting_offset);
  const auto record = cg::tolvar_crash_record(*fields);
  if (!record) return;
  fz::require(drawable(record->detail), "a crash record's text is not UTF-8", record->detail);
}

// Lines of text without a control character (which XML cannot carry) as the strings of an
// "Application Error" event: the reader finds each named one where it was written.
void check_written_event(std::string_view text) {
  quorvan::platform::EventRecord event;
  event.event_id = 1000;
  std::size_t start = 0;
  while (start <= text.size() && event.strings.size() < 16) {
    const auto end = std::min(text.find('\n', start), text.size());
    event.strings.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& line : event.strings) {
    if (!drawable(line)) return;
    // Nor U+FFFE and U+FFFF, which XML cannot carry either.
    if (line.find("\xEF\xBF\xBE") != std::string::npos ||
        line.find("\xEF\xBF\xBF") != std::string::npos) {
      return;
    }
    for (unsigned char c : line) {
      if (c < 0x20) return;
    }
  }
  event.strings.resize(11);
  const auto fields =
      cg::read_crash_event_xml(quorvan::platform::render_event_xml("Application Error", event));
  fz::require(fields.has_value(), "a rendered event does not read");
  fz::require(fields->app_name == event.strings[0] && fields->module_name == event.strings[3] &&
                  fields->exception_code == event.strings[6] &&
                  fields->faulting_offset == event.strings[7] &&
                  fields->app_path == event.strings[10],
              "a rendered event reads with other strings", std::string(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  const auto [index, rest] = fz::pick(fz::as_text(data, size), 3);
  switch (index) {
    case 0: {
      std::u16string units;
      for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(rest[i]) |
                                              (static_cast<unsigned char>(rest[i + 1]) << 8)));
      }
      check_rendering(units);
      break;
    }
    case 1:
      if (auto units = quorvan::platform::utf16_from_utf8(rest)) check_rendering(*units);
      break;
    default:
      check_written_event(rest);
      break;
  }
  return 0;
}
