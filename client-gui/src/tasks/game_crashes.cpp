/*
 * Builds a short list of the game's recent crashes from the Windows event log and keeps it fresh
 * for display. Each refresh runs on its own thread: it queries the log, renders events as XML,
 * picks out the named fields, turns those that belong to the game into records and sends the list
 * over a channel. The polling function starts that thread, takes its answer and joins it, keeping
 * the previous list meanwhile. A query that cannot run yields a single placeholder entry, because
 * an empty list would read as no crashes.
 */
#include "client_gui/tasks/game_crashes.hpp"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/model/event_log.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/processes/named_thread.hpp"
#include "platform/utf16.hpp"

namespace quorvan::client_gui {
namespace {

constexpr std::string_view kProvider = "Application Error";
constexpr std::uint32_t kApplicationCrash = 1000;
constexpr std::string_view kProtectedLauncher = "start_protected_game.exe";
constexpr std::string_view kProtectedLauncherPath = "\\steamapps\\common\\tolvar\\start_protected_game.exe";
constexpr std::string_view kGameExecutable = "Tolvar.exe";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool module_name_acceptable(std::string_view name) {
  if (name.empty() || name.size() > 80) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == ' ' || c == '-' || c == '.' || c == '_';
  });
}

bool system_time_acceptable(std::string_view text) {
  if (text.empty() || text.size() > 32 || text.back() != 'Z') return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == 'T' || c == 'Z';
  });
}

struct ReaderFree {
  void operator()(xmlTextReaderPtr reader) const { xmlFreeTextReader(reader); }
};

// Returns an empty string for a missing attribute, so callers cannot tell it from an empty one.
// libxml2 hands over a copy that must be released with xmlFree.
std::string attribute(xmlTextReaderPtr reader, const char* name) {
  xmlChar* value = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

// The reader never fetches an external entity or a DTD, and reports nothing on its own.
constexpr int kReaderOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

}  // namespace

CrashList crash_history_unavailable() {
  return {{"Game crash details", "Windows crash history unavailable"}};
}

// Gives codes one form, with a 0x prefix and upper-case digits: c0000005 and 0xc0000005 both
// become 0xC0000005. At most 16 digits are taken, enough for 64 bits, and a bare 0x is refused
// because nothing is left after the prefix.
std::optional<std::string> normalise_hex_code(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::string out = "0x";
  for (char c : text) {
    if (c >= 'a' && c <= 'f') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Walks the document once, with current pointing to the field that the open Data element names, or
// null when its text is of no interest. The rendering must end in a NUL, which is cut off before
// conversion. A parse error at any point discards the fields already read, while a field absent
// from the event stays empty.
std::optional<CrashEventFields> read_crash_event_xml(std::u16string_view rendering) {
  if (rendering.empty() || rendering.back() != u'\0') return std::nullopt;
  rendering.remove_suffix(1);
  auto text = platform::utf8_from_utf16(rendering);
  if (!text) return std::nullopt;
  std::unique_ptr<xmlTextReader, ReaderFree> reader(
      xmlReaderForMemory(text->data(), static_cast<int>(text->size()), nullptr, "UTF-8",
                         kReaderOptions));
  if (!reader) return std::nullopt;
  CrashEventFields fields;
  std::string* current = nullptr;
  for (;;) {
    const int step = xmlTextReaderRead(reader.get());
    if (step == 0) break;
    if (step < 0) return std::nullopt;
    const int type = xmlTextReaderNodeType(reader.get());
    const xmlChar* raw = xmlTextReaderConstLocalName(reader.get());
    const std::string_view name = raw ? reinterpret_cast<const char*>(raw) : "";
    if (type == XML_READER_TYPE_ELEMENT) {
      if (name == "Data") {
        const std::string data_name = attribute(reader.get(), "Name");
        current = data_name == "AppName"          ? &fields.app_name
                  : data_name == "AppPath"        ? &fields.app_path
                  : data_name == "ModuleName"     ? &fields.module_name
                  : data_name == "ExceptionCode"  ? &fields.exception_code
                  : data_name == "FaultingOffset" ? &fields.faulting_offset
                                                  : nullptr;
        // A self-closing element brings no end-element step, so without this the text that follows
        // would be added to its field.
        if (xmlTextReaderIsEmptyElement(reader.get()) == 1) current = nullptr;
      } else if (name == "TimeCreated") {
        fields.system_time = attribute(reader.get(), "SystemTime");
      }
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      current = nullptr;
    } else if ((type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) &&
               current != nullptr) {
      const xmlChar* value = xmlTextReaderConstValue(reader.get());
      if (value != nullptr) current->append(reinterpret_cast<const char*>(value));
    }
  }
  return fields;
}

// The application name decides whether there is a record; for the launcher the path must match
// too. The other fields are optional: each is added if it passes its check and left out if not.
// With TOLVAR.EXE, module a.dll, code c0000005 and offset 1f0, the detail starts as Tolvar.exe in
// a.dll, followed by exception 0xC0000005 and offset 0x1F0. The executable's spelling comes from
// the constant, not from the event.
std::optional<CrashRecord> tolvar_crash_record(const CrashEventFields& fields) {
  const std::string app = ascii_lower(fields.app_name);
  std::string detail;
  if (app == kProtectedLauncher) {
    // Another game's protected launcher of the same name is not Tolvar's.
    if (!ascii_lower(fields.app_path).ends_with(kProtectedLauncherPath)) return std::nullopt;
    detail = kProtectedLauncher;
  } else if (app == ascii_lower(kGameExecutable)) {
    detail = kGameExecutable;
  } else {
    return std::nullopt;
  }
  if (module_name_acceptable(fields.module_name)) detail += " in " + fields.module_name;
  if (auto code = normalise_hex_code(fields.exception_code)) detail += " \u00B7 exception " + *code;
  if (auto offset = normalise_hex_code(fields.faulting_offset)) detail += " \u00B7 offset " + *offset;
  if (system_time_acceptable(fields.system_time)) detail += " \u00B7 " + fields.system_time;
  return CrashRecord{"Tolvar crash", std::move(detail)};
}

// No value means the log could not be queried; an empty list means no matching crash was found.
std::optional<CrashList> query_game_crashes() {
  auto root = platform::machine_root();
  if (!root) return std::nullopt;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto events = platform::query_event_records(*root, kProvider, kApplicationCrash,
                                              kCrashHistoryAge,
                                              static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)));
  if (!events) return std::nullopt;
  CrashList crashes;
  const std::size_t read = std::min(events->size(), kCrashEventsRead);
  for (std::size_t i = 0; i < read && crashes.size() < kCrashHistoryLength; ++i) {
    const std::u16string rendering = platform::render_event_xml(kProvider, (*events)[i]);
    // An oversized or unreadable rendering is passed over; it still counts as read.
    const std::size_t bytes = rendering.size() * sizeof(char16_t);
    // The count includes the two-byte terminator, hence the + 2: the text itself must stay below
    // kCrashRenderLimit bytes. Under 2 bytes means an empty rendering.
    if (bytes < 2 || bytes >= kCrashRenderLimit + 2) continue;
    auto fields = read_crash_event_xml(rendering);
    if (!fields) continue;
    if (auto record = tolvar_crash_record(*fields)) crashes.push_back(std::move(*record));
  }
  return crashes;
}

// Sends before asking for a repaint, so that the frame it wakes can already take the list.
void game_crash_worker(CrashChannel::Sender sender, const client_gui::RepaintRequest& repaint,
                       const GameCrashQuery& query) {
  auto crashes = query();
  if (!crashes) crashes = crash_history_unavailable();
  (void)sender.send(std::move(*crashes));  // a page that has gone drops them
  repaint();
}

CrashHistory::~CrashHistory() {
  if (worker && worker->joinable()) worker->join();
}

// While an answer is pending, a call only looks for that answer; otherwise it starts a query if
// none was started yet or kCrashHistoryRefresh has passed since the last start. The result has no
// value until the first outcome, and after that it changes only when a new outcome replaces it.
const std::optional<CrashList>& poll_crash_history(CrashHistory& history,
                                                   const client_gui::RepaintRequest& wake,
                                                   const RepaintAfter& repaint_after,
                                                   std::chrono::steady_clock::time_point now) {
  if (history.pending) {
    std::optional<CrashList> answer;
    const auto outcome = history.pending->try_take(answer);
    if (outcome != CrashChannel::Receiver::Outcome::timed_out) {
      history.current = outcome == CrashChannel::Receiver::Outcome::value
                            ? std::move(*answer)
                            : crash_history_unavailable();
      history.pending.reset();
      // The worker has sent, or ended without sending: joining it waits for nothing.
      if (history.worker && history.worker->joinable()) history.worker->join();
      history.worker.reset();
    }
  } else if (!history.last_start ||
             now - *history.last_start >= kCrashHistoryRefresh) {
    auto [sender, receiver] = CrashChannel::make();
    // Set before the thread is tried, so a failed start also waits a full interval before the next
    // attempt.
    history.last_start = now;
    // The lambda is not mutable, so a sender captured directly would be const and could not be
    // moved out; through the pointer it can.
    auto shared = std::make_shared<CrashChannel::Sender>(std::move(sender));
    auto thread = platform::start_named_thread(
        "game-crash-diagnostics", [shared, wake, query = history.query] {
          game_crash_worker(std::move(*shared), wake, query);
        });
    if (thread) {
      history.pending.emplace(std::move(receiver));
      history.worker = std::move(thread).value();
    } else {
      history.current = crash_history_unavailable();
    }
  }
  repaint_after(std::chrono::duration_cast<std::chrono::milliseconds>(kCrashHistoryRefresh));
  return history.current;
}

}  // namespace quorvan::client_gui
