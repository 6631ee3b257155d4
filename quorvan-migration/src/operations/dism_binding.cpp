#include "quorvan_migration/operations/dism_binding.hpp"

#include <algorithm>
#include <cwctype>
#include <map>

#include "base/json/writer.hpp"
#include "platform/utf16.hpp"

namespace quorvan::migration {
namespace {

namespace dism = platform::dism;

constexpr std::size_t kTextUnits = 32768;
constexpr std::uint32_t kMaxPackages = 65536;
constexpr std::uint32_t kMaxDrivers = 65536;

DismFailure windows_failure(std::string operation, std::uint32_t code) {
  DismFailure f = DismFailure::rule(std::move(operation));
  f.windows_error = code;
  return f;
}

DismFailure dism_call_failure(std::string operation, dism::HResult hresult) {
  DismFailure f = DismFailure::rule(std::move(operation));
  f.hresult = hresult;
  return f;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// A native text field: absent, or NUL-terminated within its first 32,768 units, strict UTF-16.
base::Result<std::string, DismFailure> read_native_text(const char16_t* text, bool required) {
  if (text == nullptr) {
    if (required) return base::fail(DismFailure::rule("missing_package_text"));
    return std::string();
  }
  std::size_t length = 0;
  while (length < kTextUnits && text[length] != u'\0') ++length;
  if (length == kTextUnits) return base::fail(DismFailure::rule("package_text_limit"));
  auto decoded = platform::utf8_from_utf16(std::u16string_view(text, length));
  if (!decoded) return base::fail(DismFailure::rule("package_text_utf16"));
  return std::move(*decoded);
}

// The key under which a published name repeats: full lower-casing of the text.
std::string published_key(std::string_view name) {
  auto wide = platform::utf16_from_utf8(name);
  if (!wide) return ascii_lowered(name);
  std::u32string code_points;
  for (std::size_t i = 0; i < wide->size(); ++i) {
    char32_t c = (*wide)[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide->size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + ((*wide)[++i] - 0xDC00);
    }
    code_points.push_back(c);
  }
  std::string out;
  for (char32_t c : code_points) {
    const auto lowered = static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
    char16_t units[2];
    std::u16string_view piece;
    if (lowered >= 0x10000) {
      units[0] = static_cast<char16_t>(0xD800 + ((lowered - 0x10000) >> 10));
      units[1] = static_cast<char16_t>(0xDC00 + ((lowered - 0x10000) & 0x3FF));
      piece = std::u16string_view(units, 2);
    } else {
      units[0] = static_cast<char16_t>(lowered);
      piece = std::u16string_view(units, 1);
    }
    out += platform::utf8_from_utf16_lossy(piece);
  }
  return out;
}

}  // namespace

std::string dism_failure_json(const DismFailure& failure) {
  base::json::Writer w;
  w.begin_object();
  w.key("operation");
  w.string(failure.operation);
  w.key("hresult");
  if (failure.hresult) {
    w.signed_integer(*failure.hresult);
  } else {
    w.null();
  }
  w.key("windows_error");
  if (failure.windows_error) {
    w.unsigned_integer(*failure.windows_error);
  } else {
    w.null();
  }
  w.key("log_path");
  if (failure.log_path) {
    w.string(*failure.log_path);
  } else {
    w.null();
  }
  w.key("cleanup");
  w.begin_array();
  for (const auto& entry : failure.cleanup) {
    w.begin_object();
    w.key("operation");
    w.string(entry.operation);
    w.key("hresult");
    w.signed_integer(entry.hresult);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

bool is_oem_published_name(std::string_view name) {
  const std::string l = ascii_lowered(name);
  if (l.size() < 8 || l.size() > 17) return false;
  if (l.rfind("oem", 0) != 0 || l.compare(l.size() - 4, 4, ".inf") != 0) return false;
  return std::all_of(l.begin() + 3, l.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::u16string, DismFailure> to_bounded_native_text(std::string_view text) {
  auto wide = platform::utf16_from_utf8(text);
  if (text.empty() || text.find('\0') != std::string_view::npos || !wide ||
      wide->size() > kTextUnits - 1) {
    return base::fail(DismFailure::rule("bounded_native_text"));
  }
  return std::move(*wide);  // c_str() carries the terminating NUL unit
}

base::Result<std::string, DismFailure> dism_system_directory() {
  auto system = dism::get_system_directory();
  if (!system.ok()) return base::fail(windows_failure("GetSystemDirectoryW", system.error().code));
  if (system.value().empty() || system.value().size() >= kTextUnits) {
    return base::fail(windows_failure("GetSystemDirectoryW", 0));
  }
  auto text = platform::utf8_from_utf16(system.value());
  if (!text) return base::fail(DismFailure::rule("system_directory_utf16"));
  return std::move(*text);
}

DismBinding::DismBinding(DismBinding&& other) noexcept
    : entry_(other.entry_),
      module_(other.module_),
      session_open_(other.session_open_),
      session_(other.session_),
      initialized_(other.initialized_),
      closed_(other.closed_),
      cleanup_failed_(other.cleanup_failed_),
      released_(other.released_),
      cleanup_(std::move(other.cleanup_)) {
  other.released_ = true;
  other.module_ = 0;
}

DismBinding::~DismBinding() {
  if (!released_) release_dism_binding(*this);
}

base::Result<DismBinding, DismFailure> load_dism_binding() {
  auto system = dism_system_directory();
  if (!system.ok()) return base::fail(system.error());
  std::string path = system.value();
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  path += "DismApi.dll";
  if (!platform::utf16_from_utf8(path)) return base::fail(DismFailure::rule("system_dism_path"));
  auto native = to_bounded_native_text(path);
  if (!native.ok()) return base::fail(native.error());
  auto module = dism::load_library(native.value().c_str(), dism::kLoadLibrarySearchSystem32);
  if (!module.ok()) {
    return base::fail(windows_failure("LoadLibraryExW(system_DismApi)", module.error().code));
  }
  DismEntryPoints entry;
  void** slots[] = {
      reinterpret_cast<void**>(&entry.initialize),    reinterpret_cast<void**>(&entry.shutdown),
      reinterpret_cast<void**>(&entry.open_session),  reinterpret_cast<void**>(&entry.close_session),
      reinterpret_cast<void**>(&entry.get_drivers),   reinterpret_cast<void**>(&entry.get_driver_info),
      reinterpret_cast<void**>(&entry.delete_buffer)};
  const char* names[] = {"DismInitialize",   "DismShutdown",   "DismOpenSession",
                         "DismCloseSession", "DismGetDrivers", "DismGetDriverInfo",
                         "DismDelete"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto address = dism::get_proc_address(module.value(), names[i]);
    if (!address.ok()) {
      dism::free_library(module.value());
      return base::fail(windows_failure(std::string("GetProcAddress(") + names[i] + ")",
                                        address.error().code));
    }
    *slots[i] = address.value();
  }
  return DismBinding(entry, module.value());
}

base::Result<void, DismFailure> open_online_dism_session(DismBinding& binding,
                                                         std::string_view scratch_directory,
                                                         std::string_view log_path) {
  if (!platform::utf16_from_utf8(log_path)) return base::fail(DismFailure::rule("dism_log_path"));
  auto log = to_bounded_native_text(log_path);
  if (!log.ok()) return base::fail(log.error());
  if (!platform::utf16_from_utf8(scratch_directory)) {
    return base::fail(DismFailure::rule("dism_scratch_path"));
  }
  auto scratch = to_bounded_native_text(scratch_directory);
  if (!scratch.ok()) return base::fail(scratch.error());
  const dism::HResult initialized =
      binding.entry_.initialize(dism::kLogErrors, log.value().c_str(), scratch.value().c_str());
  if (initialized != 0) return base::fail(dism_call_failure("DismInitialize(read_queries)", initialized));
  binding.initialized_ = true;
  const std::u16string image(dism::kOnlineImage);
  dism::Session session = 0;
  const dism::HResult opened = binding.entry_.open_session(image.c_str(), nullptr, nullptr, &session);
  if (opened != 0) return base::fail(dism_call_failure("DismOpenSession(online)", opened));
  if (session == 0) return base::fail(DismFailure::rule("DismOpenSession(null_success)"));
  binding.session_ = session;
  binding.session_open_ = true;
  return {};
}

void close_dism_session(DismBinding& binding) {
  if (binding.closed_) return;
  binding.closed_ = true;
  if (binding.session_open_) {
    const dism::HResult closed = binding.entry_.close_session(binding.session_);
    if (closed != 0) {
      binding.cleanup_failed_ = true;
      binding.cleanup_.push_back({"DismCloseSession", closed});
    } else {
      binding.session_open_ = false;
    }
  }
  // A session that would not close keeps the servicing API up: shutting it down under an open
  // session is not ours to try.
  if (binding.initialized_ && !binding.session_open_) {
    const dism::HResult shut = binding.entry_.shutdown();
    if (shut != 0) {
      binding.cleanup_failed_ = true;
      binding.cleanup_.push_back({"DismShutdown", shut});
    } else {
      binding.initialized_ = false;
    }
  }
}

void release_dism_binding(DismBinding& binding) {
  if (binding.released_) return;
  close_dism_session(binding);
  binding.released_ = true;
  if (binding.module_ != 0 && !binding.initialized_ && !binding.session_open_ &&
      !binding.cleanup_failed_) {
    dism::free_library(binding.module_);
  }
  binding.module_ = 0;
}

void delete_dism_buffer(DismBinding& binding, const void* buffer) {
  if (buffer == nullptr) return;
  const dism::HResult deleted = binding.entry_.delete_buffer(buffer);
  if (deleted != 0) {
    binding.cleanup_failed_ = true;
    binding.cleanup_.push_back({"DismDelete", deleted});
  }
}

base::Result<DriverStorePackage, DismFailure> parse_dism_driver_package(
    const dism::DriverPackage& native) {
  if (native.InBox > 1 || native.BootCritical > 1 || native.DriverSignature > 2) {
    return base::fail(DismFailure::rule("package_boolean_or_enum"));
  }
  DriverStorePackage out;
  struct Field {
    const char16_t* text;
    bool required;
    std::string* into;
  };
  const Field fields[] = {{native.PublishedName, true, &out.published_name},
                          {native.OriginalFileName, true, &out.original_file_name},
                          {native.CatalogFile, false, &out.catalog_file},
                          {native.ClassName, false, &out.class_name},
                          {native.ClassGuid, false, &out.class_guid},
                          {native.ProviderName, false, &out.provider_name}};
  for (const Field& field : fields) {
    auto text = read_native_text(field.text, field.required);
    if (!text.ok()) return base::fail(text.error());
    *field.into = std::move(text.value());
  }
  out.in_box = native.InBox == 1;
  out.boot_critical = native.BootCritical == 1;
  out.driver_signature = native.DriverSignature;
  out.date = {native.Date.year, native.Date.month, native.Date.day_of_week, native.Date.day,
              native.Date.hour, native.Date.minute, native.Date.second, native.Date.milliseconds};
  out.version = {native.MajorVersion, native.MinorVersion, native.Build, native.Revision};
  if (out.published_name.empty() || out.original_file_name.empty()) {
    return base::fail(DismFailure::rule("package_identity_empty"));
  }
  return out;
}

base::Result<std::vector<DriverStorePackage>, DismFailure> enumerate_driver_store_packages(
    DismBinding& binding) {
  if (!binding.session_open()) return base::fail(DismFailure::rule("dism_session_required"));
  dism::DriverPackage* array = nullptr;
  std::uint32_t count = 0;
  const dism::HResult listed = binding.entry_points().get_drivers(binding.session(), 1, &array, &count);
  if (listed != 0) {
    delete_dism_buffer(binding, array);
    return base::fail(dism_call_failure("DismGetDrivers(all)", listed));
  }
  if (count < 1 || count > kMaxPackages || array == nullptr) {
    delete_dism_buffer(binding, array);
    return base::fail(DismFailure::rule("complete_nonempty_driver_inventory_required"));
  }
  std::vector<DriverStorePackage> records;
  std::map<std::string, bool> published;  // key -> may repeat
  std::map<std::string, bool> originals;
  base::Result<std::vector<DriverStorePackage>, DismFailure> result = base::fail(DismFailure{});
  bool failed = false;
  for (std::uint32_t i = 0; i < count && !failed; ++i) {
    auto parsed = parse_dism_driver_package(array[i]);
    if (!parsed.ok()) {
      result = base::fail(parsed.error());
      failed = true;
      break;
    }
    DriverStorePackage& record = parsed.value();
    std::string original = record.original_file_name;
    std::replace(original.begin(), original.end(), '/', '\\');
    original = ascii_lowered(original);
    if (!originals.emplace(original, true).second) {
      result = base::fail(DismFailure::rule("duplicate_original_package_identity"));
      failed = true;
      break;
    }
    const bool may_repeat = record.in_box && !is_oem_published_name(record.published_name);
    auto [slot, inserted] = published.emplace(published_key(record.published_name), may_repeat);
    if (!inserted) {
      if (!(slot->second && may_repeat)) {
        result = base::fail(DismFailure::rule("duplicate_published_package_identity"));
        failed = true;
        break;
      }
      slot->second = may_repeat;
    }
    records.push_back(std::move(record));
  }
  delete_dism_buffer(binding, array);
  if (failed) return result;
  return records;
}

base::Result<DriverStorePackage, DismFailure> read_published_package_detail(
    DismBinding& binding, std::string_view published_name) {
  auto name = to_bounded_native_text(published_name);
  if (!name.ok()) return base::fail(name.error());
  if (!binding.session_open()) return base::fail(DismFailure::rule("dism_session_required"));
  dism::Driver* drivers = nullptr;
  std::uint32_t count = 0;
  dism::DriverPackage* package = nullptr;
  const dism::HResult read = binding.entry_points().get_driver_info(
      binding.session(), name.value().c_str(), &drivers, &count, &package);
  if (read != 0) return base::fail(dism_call_failure("DismGetDriverInfo(exact_published)", read));
  auto release = [&] {
    delete_dism_buffer(binding, package);
    if (static_cast<const void*>(drivers) != static_cast<const void*>(package)) {
      delete_dism_buffer(binding, drivers);
    }
  };
  if (package != nullptr && static_cast<const void*>(drivers) == static_cast<const void*>(package)) {
    release();
    return base::fail(DismFailure::rule("aliased_driver_and_package_allocations"));
  }
  if (count > kMaxDrivers || package == nullptr || (drivers == nullptr && count != 0)) {
    release();
    return base::fail(DismFailure::rule("driver_info_package_required"));
  }
  auto parsed = parse_dism_driver_package(*package);
  release();
  if (!parsed.ok()) return base::fail(parsed.error());
  parsed.value().driver_count = count;
  return std::move(parsed.value());
}

}  // namespace quorvan::migration
