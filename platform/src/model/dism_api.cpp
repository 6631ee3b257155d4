/*
 * Models the DISM servicing API as a loadable library whose answers come from files under the
 * machine root. A caller loads it with load_library, finds functions by name through
 * get_proc_address, then initializes, opens a session, queries drivers and hands each returned
 * buffer back to model_delete. The two queries read the published records and stored INFs afresh
 * on each call, so they follow what is on disk at that moment. Sessions, buffers and loaded
 * modules live in one State behind one mutex. Each DISM entry point asks for an injected fault
 * before it looks at its arguments, so a fault wins over a bad call.
 */
#include "platform/model/dism_api.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/model/driver_store.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/utf16.hpp"

namespace quorvan::platform::dism {
namespace {

namespace fs = std::filesystem;

// These are Win32 errors in HRESULT form: 0x8007 in the upper half marks a failure carrying a
// Win32 code, and the lower half is that code, so 0x80070057 carries 0x57, which is 87.
constexpr HResult kInvalidArgument = static_cast<HResult>(0x80070057);
constexpr HResult kNotInitialized = static_cast<HResult>(0x80070015);  // device not ready
constexpr HResult kNotFound = static_cast<HResult>(0x80070002);

// Bytes are kept exactly as stored. An unopenable file gives nullopt, while an empty one gives an
// empty string, and callers rely on that difference.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Quotes go along with the blanks, so `"System"` becomes `System`; quotes inside the text stay.
// The `\r` is there for INFs with CRLF line ends, since std::getline removes only the `\n`. Text
// made up of nothing but these characters comes back empty.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\"");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\"");
  return std::string(text.substr(first, last - first + 1));
}

std::optional<HResult> fault(std::string_view operation) {
  if (auto code = injected_fault(operation)) return static_cast<HResult>(*code);
  return std::nullopt;
}

// One buffer handed out: the records and the texts they point into.
struct Allocation {
  std::vector<DriverPackage> packages;
  std::vector<Driver> drivers;
  // Each text has its own heap object because records hold raw c_str() pointers. Were the strings
  // stored in the vector directly, its growth would move them, and short strings keep their
  // characters inside the object, so earlier pointers would dangle.
  std::vector<std::unique_ptr<std::u16string>> texts;

  // The pointer lives as long as this Allocation. A value that is not convertible to UTF-16
  // becomes an empty text, not a null pointer.
  const char16_t* text(std::string_view value) {
    auto converted = utf16_from_utf8(value);
    texts.push_back(std::make_unique<std::u16string>(converted ? *converted : u""));
    return texts.back()->c_str();
  }
};

// Every access goes through the mutex. It is not recursive, so session_open and keep, which lock
// it themselves, must not be called with it held.
struct State {
  std::mutex mutex;
  bool initialized = false;
  std::set<Session> sessions;
  // Counting starts at 1, so 0 is not handed out by a normal open; the "DismOpenSession.null"
  // fault relies on that. Shutdown does not reset the counter, so a stale session number does not
  // come to life again after a new start.
  Session next_session = 1;
  // Keyed by the address the caller received, which is the only thing it passes back to
  // model_delete.
  std::map<const void*, std::unique_ptr<Allocation>> allocations;
  std::set<ModuleHandle> modules;
  ModuleHandle next_module = 0x1000;
  std::map<ModuleHandle, std::set<std::string>> exports;
};

State& state() {
  static State* s = new State();  // outlives every static user at exit
  return *s;
}

// The [Version] entries of an INF, keys lower-cased.
std::map<std::string, std::string> version_section(const std::string& inf) {
  std::map<std::string, std::string> out;
  std::istringstream lines(inf);
  std::string line;
  bool in_version = false;
  while (std::getline(lines, line)) {
    const std::string trimmed = trim(line);
    if (trimmed.empty() || trimmed.front() == ';') continue;
    if (trimmed.front() == '[') {
      // Each section header switches the flag on or off, so entries of later sections are ignored,
      // and a second [Version] section would add to the first.
      in_version = lower(trimmed) == "[version]";
      continue;
    }
    if (!in_version) continue;
    const auto eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    out[lower(trim(trimmed.substr(0, eq)))] = trim(trimmed.substr(eq + 1));
  }
  return out;
}

void fill_version(DriverPackage& package, const std::string& driver_ver) {
  // mm/dd/yyyy,a.b.c.d
  unsigned month = 0, day = 0, year = 0, a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(driver_ver.c_str(), "%u/%u/%u , %u.%u.%u.%u", &month, &day, &year, &a, &b, &c,
                  &d) >= 3) {
    package.Date.year = static_cast<std::uint16_t>(year);
    package.Date.month = static_cast<std::uint16_t>(month);
    package.Date.day = static_cast<std::uint16_t>(day);
  }
  package.MajorVersion = a;
  package.MinorVersion = b;
  package.Build = c;
  package.Revision = d;
}

bool is_oem_name(const std::string& name) {
  const std::string l = lower(name);
  // The shortest name accepted is "oem1.inf" with 8 characters. The length test must come first:
  // it keeps the iterators below in order, and it rejects "oem.inf", whose empty digit range
  // std::all_of would accept.
  if (l.size() < 8 || l.rfind("oem", 0) != 0 || l.substr(l.size() - 4) != ".inf") return false;
  return std::all_of(l.begin() + 3, l.end() - 4, [](unsigned char ch) { return std::isdigit(ch); });
}

struct ModelPackage {
  std::string published;
  fs::path original;
  std::string inf;
};

// The published packages, in the order of their published names.
std::vector<ModelPackage> published_packages() {
  std::vector<ModelPackage> out;
  // An unresolved root or an unreadable INF folder gives an empty list, so the callers report no
  // drivers and not an error.
  auto windows = windows_folder();
  auto store = driver_store_root();
  if (!windows.ok() || !store.ok()) return out;
  std::error_code ec;
  std::vector<fs::path> records;
  for (const auto& entry : fs::directory_iterator(windows.value() / "INF", ec)) {
    if (entry.path().extension() == ".pnf") records.push_back(entry.path());
  }
  // Directory order is unspecified, so sorting makes the result repeatable. The comparison is
  // textual: oem10.pnf comes before oem2.pnf.
  std::sort(records.begin(), records.end());
  for (const auto& record : records) {
    auto package_inf = read_text(record);
    if (!package_inf) continue;
    // A .pnf record holds only the path of the INF relative to the store, as written by
    // di_install_driver. A record whose INF can no longer be read is skipped below, so a package
    // without its stored INF is not listed.
    const fs::path original = store.value() / *package_inf;
    auto inf = read_text(original);
    if (!inf) continue;
    out.push_back({fs::path(record).replace_extension(".inf").filename().string(), original,
                   *inf});
  }
  return out;
}

// `out` must already sit at its final place, and `allocation` must outlive it, since the texts it
// points to are owned there.
void describe(Allocation& allocation, DriverPackage& out, const ModelPackage& package) {
  const auto version = version_section(package.inf);
  auto field = [&](const char* key) -> const char16_t* {
    auto it = version.find(key);
    // An entry the INF lacks becomes a null pointer, whereas an entry with an empty value becomes
    // an empty text.
    return it == version.end() ? nullptr : allocation.text(it->second);
  };
  out = DriverPackage{};
  out.PublishedName = allocation.text(package.published);
  // This is the full path of the INF in the store, not just its file name.
  out.OriginalFileName = allocation.text(package.original.string());
  out.InBox = is_oem_name(package.published) ? 0 : 1;
  out.CatalogFile = field("catalogfile");
  out.ClassName = field("class");
  out.ClassGuid = field("classguid");
  out.ClassDescription = nullptr;
  out.BootCritical = 0;
  std::error_code ec;
  fs::path signature = package.original;
  signature.replace_extension(".cat.p7s");
  // Only the presence of the signature file counts here, not its content: for foo.inf a
  // foo.cat.p7s in the same folder gives 2, and none gives 1.
  out.DriverSignature = fs::exists(signature, ec) ? 2 : 1;
  out.ProviderName = field("provider");
  if (auto it = version.find("driverver"); it != version.end()) fill_version(out, it->second);
}

HResult model_initialize(std::int32_t, const char16_t* log_path, const char16_t*) {
  if (auto code = fault("DismInitialize")) return *code;
  if (log_path == nullptr) return kInvalidArgument;
  // The servicing API keeps its log open from here; the model leaves an empty one.
  auto path = utf8_from_utf16(log_path);
  if (!path) return kInvalidArgument;
  // Append mode creates the file if needed and keeps what an existing log already holds.
  std::ofstream(*path, std::ios::app);
  std::lock_guard lock(state().mutex);
  state().initialized = true;
  return 0;
}

HResult model_shutdown() {
  if (auto code = fault("DismShutdown")) return *code;
  std::lock_guard lock(state().mutex);
  if (!state().initialized) return kNotInitialized;
  state().initialized = false;
  // Open sessions end here, which is why the queries need to check only the session and not
  // `initialized`. Buffers are left alone, so the caller can still release them with model_delete
  // after shutdown.
  state().sessions.clear();
  return 0;
}

HResult model_open_session(const char16_t* image, const char16_t*, const char16_t*,
                           Session* session) {
  if (auto code = fault("DismOpenSession")) return *code;
  if (auto code = fault("DismOpenSession.once")) {
    // The fault removes itself before it is reported, so the next open goes through and a caller's
    // retry can succeed.
    if (auto root = machine_root(); root.ok()) {
      (void)set_injected_fault(root.value(), "DismOpenSession.once", std::nullopt);
    }
    return *code;
  }
  // The null checks must precede both the string_view, which reads through `image`, and the fault
  // below, which writes through `session`.
  if (session == nullptr || image == nullptr || std::u16string_view(image) != kOnlineImage) {
    return kInvalidArgument;
  }
  // This case reports success yet hands out session 0, which is not registered; a later query with
  // it gets kInvalidArgument.
  if (fault("DismOpenSession.null")) {
    *session = 0;
    return 0;
  }
  std::lock_guard lock(state().mutex);
  if (!state().initialized) return kNotInitialized;
  *session = state().next_session++;
  state().sessions.insert(*session);
  return 0;
}

HResult model_close_session(Session session) {
  if (auto code = fault("DismCloseSession")) return *code;
  std::lock_guard lock(state().mutex);
  return state().sessions.erase(session) == 1 ? 0 : kInvalidArgument;
}

bool session_open(Session session) {
  std::lock_guard lock(state().mutex);
  return state().sessions.count(session) == 1;
}

// Takes ownership until model_delete. Moving the unique_ptr does not move the records, so a key
// taken from the vector's data() beforehand stays valid.
const void* keep(std::unique_ptr<Allocation> allocation, const void* key) {
  std::lock_guard lock(state().mutex);
  state().allocations[key] = std::move(allocation);
  return key;
}

HResult model_get_drivers(Session session, std::int32_t, DriverPackage** packages,
                          std::uint32_t* count) {
  if (auto code = fault("DismGetDrivers")) return *code;
  if (packages == nullptr || count == nullptr || !session_open(session)) return kInvalidArgument;
  const auto found = published_packages();
  auto allocation = std::make_unique<Allocation>();
  // At least one record is made even when nothing is published, so the caller gets a distinct
  // non-null pointer with a count of 0 and can delete it like any other. The size is fixed before
  // describe runs, as later growth would move the records.
  allocation->packages.resize(std::max<std::size_t>(found.size(), 1));
  for (std::size_t i = 0; i < found.size(); ++i) {
    describe(*allocation, allocation->packages[i], found[i]);
  }
  DriverPackage* array = allocation->packages.data();
  keep(std::move(allocation), array);
  *packages = array;
  *count = static_cast<std::uint32_t>(found.size());
  return 0;
}

HResult model_get_driver_info(Session session, const char16_t* published_name, Driver** drivers,
                              std::uint32_t* count, DriverPackage** package) {
  if (auto code = fault("DismGetDriverInfo")) return *code;
  if (published_name == nullptr || drivers == nullptr || count == nullptr || package == nullptr ||
      !session_open(session)) {
    return kInvalidArgument;
  }
  auto name = utf8_from_utf16(published_name);
  if (!name) return kInvalidArgument;
  for (const auto& found : published_packages()) {
    if (lower(found.published) != lower(*name)) continue;
    // The package and the driver list are kept as two allocations because the caller receives two
    // pointers and releases each one separately.
    auto record = std::make_unique<Allocation>();
    record->packages.resize(1);
    describe(*record, record->packages[0], found);
    auto list = std::make_unique<Allocation>();
    list->drivers.resize(1);
    list->drivers[0] = Driver{};
    // di_install_driver registers the service under the stem of the INF, so a package whose INF is
    // foo.inf reports the service "foo".
    list->drivers[0].ServiceName = list->text(fs::path(found.original).stem().string());
    *package = record->packages.data();
    *drivers = list->drivers.data();
    *count = 1;
    keep(std::move(record), *package);
    keep(std::move(list), *drivers);
    return 0;
  }
  return kNotFound;
}

HResult model_delete(const void* buffer) {
  if (auto code = fault("DismDelete")) return *code;
  std::lock_guard lock(state().mutex);
  // Erasing the entry frees the records together with all their texts. A pointer that was not
  // handed out, or was already deleted, gives kInvalidArgument.
  return state().allocations.erase(buffer) == 1 ? 0 : kInvalidArgument;
}

// The addresses lose their types here, so a caller must cast each one back to the exact signature
// of the function behind it.
const std::array<std::pair<const char*, void*>, 7> kEntryPoints = {{
    {"DismInitialize", reinterpret_cast<void*>(&model_initialize)},
    {"DismShutdown", reinterpret_cast<void*>(&model_shutdown)},
    {"DismOpenSession", reinterpret_cast<void*>(&model_open_session)},
    {"DismCloseSession", reinterpret_cast<void*>(&model_close_session)},
    {"DismGetDrivers", reinterpret_cast<void*>(&model_get_drivers)},
    {"DismGetDriverInfo", reinterpret_cast<void*>(&model_get_driver_info)},
    {"DismDelete", reinterpret_cast<void*>(&model_delete)},
}};

}  // namespace

base::Result<std::u16string, Win32Error> get_system_directory() {
  if (auto code = injected_fault("GetSystemDirectoryW")) return base::fail(Win32Error{*code});
  auto windows = windows_folder();
  if (!windows.ok()) return base::fail(windows.error());
  auto text = utf16_from_utf8((windows.value() / "System32").string());
  if (!text) return base::fail(Win32Error{win32::kInvalidData});
  return *text;
}

base::Result<ModuleHandle, Win32Error> load_library(const char16_t* path, std::uint32_t flags) {
  if (auto code = injected_fault("LoadLibraryExW")) return base::fail(Win32Error{*code});
  // The search flag is mandatory, so a load that does not ask for the system directory fails even
  // when the path is right.
  if (path == nullptr || (flags & kLoadLibrarySearchSystem32) == 0) {
    return base::fail(Win32Error{win32::kInvalidParameter});
  }
  auto text = utf8_from_utf16(path);
  auto system = get_system_directory();
  if (!text || !system.ok()) return base::fail(Win32Error{kErrorModNotFound});
  // The model serves one library: the servicing API of the system directory.
  const fs::path expected = fs::path(*utf8_from_utf16(system.value())) / "DismApi.dll";
  if (fs::path(*text) != expected) return base::fail(Win32Error{kErrorModNotFound});
  // The library file is plain text naming one exported function per line. It is read once per
  // load, so later edits affect only modules loaded afterwards.
  auto listed = read_text(expected);
  if (!listed) return base::fail(Win32Error{kErrorModNotFound});
  std::set<std::string> names;
  std::istringstream lines(*listed);
  std::string line;
  while (std::getline(lines, line)) {
    if (auto name = trim(line); !name.empty()) names.insert(name);
  }
  std::lock_guard lock(state().mutex);
  // Each load gets a new handle, even for the same path, and needs its own free_library.
  const ModuleHandle module = state().next_module++;
  state().modules.insert(module);
  state().exports[module] = std::move(names);
  return module;
}

base::Result<void*, Win32Error> get_proc_address(ModuleHandle module, const char* name) {
  std::lock_guard lock(state().mutex);
  auto exported = state().exports.find(module);
  if (exported == state().exports.end()) return base::fail(Win32Error{win32::kInvalidHandle});
  // A function must be listed in the library file as well as in kEntryPoints. Taking "DismDelete"
  // out of the file makes its lookup fail although the model implements it.
  if (name == nullptr || exported->second.count(name) == 0) {
    return base::fail(Win32Error{kErrorProcNotFound});
  }
  for (const auto& [entry, address] : kEntryPoints) {
    if (std::string_view(entry) == name) return address;
  }
  return base::fail(Win32Error{kErrorProcNotFound});
}

// An unknown handle is ignored. Sessions and buffers are not tied to a module and stay as they
// are.
void free_library(ModuleHandle module) {
  std::lock_guard lock(state().mutex);
  state().modules.erase(module);
  state().exports.erase(module);
}

std::uint32_t loaded_library_count() {
  std::lock_guard lock(state().mutex);
  return static_cast<std::uint32_t>(state().modules.size());
}

}  // namespace quorvan::platform::dism
