/*
 * Keeps a registry as a tree of folders under the machine root: a key is a folder, a value is a
 * file inside it, and a description file holds the key's identity, volatility, link flag and
 * security. Calls on keys and values go through with_registry, which takes the lock file, reads
 * the current boot and runs a body that resolves the handle afresh. A handle is a path and an id,
 * not an open descriptor, so a key deleted and made again under its old name is told apart. A
 * transaction remembers the keys it created and deletes them on rollback. The path helpers near
 * the end are built from these same calls.
 */
#include "platform/model/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/security/caller_identity.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/security/system_random.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

namespace fs = std::filesystem;

// A key is a folder "k-<hex of its lower-case name>" holding its description "key", its values
// folder and its subkeys. Folders appear and vanish by rename, so a reader never sees half a key.
struct RegistryKey::Impl {
  std::string hive;               // the hive's folder: "HKLM", or "HKU/<account SID>"
  // Empty for the root of a hive.
  std::vector<std::string> path;  // lower-case names from the hive's root
  std::string id;                 // the opened key's own identity
};

namespace {

// The two root ids are not checked against anything: resolve returns early for an empty path,
// before it compares ids.
constexpr std::string_view kRootId = "hklm";
constexpr std::string_view kUserRootId = "hkcu";
constexpr std::string_view kMachineHive = "HKLM";
// SYSTEM owns the key; SYSTEM and administrators get full access, users get read, and CI marks the
// entries as inheritable by subkeys. It is also the fallback for a key created directly under a
// hive root.
constexpr std::string_view kSystemKeySddl =
    "O:SYG:SYD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)";

// The name keeps the case it was created with, while the folder is named after the lower-case
// form. The boot field is filled for volatile keys and empty for others.
struct KeyMeta {
  std::string name;
  std::string id;
  bool is_volatile = false;
  std::string boot;
  bool link = false;
  std::string sddl;
};

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 127 may be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string random_id() {
  std::array<std::uint8_t, 16> bytes{};
  (void)fill_system_random(bytes);
  return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

base::Result<fs::path, std::uint32_t> registry_dir() {
  auto root = machine_root();
  if (!root.ok()) return base::fail(win32::kPathNotFound);
  return root.value() / "registry";
}

// A file that cannot be read gives empty text, which the callers treat as absent: no restarts yet,
// or no valid description.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tree's files are rewritten whole through the file layer (the registry lock keeps two
// writers off one temporary file), readable by every account.
constexpr unsigned kTreeFileMode = 0644;

// Identifies the running boot as the kernel's boot id and a restart count, such as "<id>:0". A
// real restart changes the first part and simulate_restart the second; either makes older volatile
// keys dead.
std::string current_boot(const fs::path& dir) {
  std::string boot = read_text("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && std::isspace(static_cast<unsigned char>(boot.back()))) boot.pop_back();
  std::string restarts = read_text(dir / "restarts");
  if (restarts.empty()) restarts = "0";
  return boot + ":" + restarts;
}

// Writes six lines, the number read_meta insists on, so a field added here must be added there
// too.
std::string encode_meta(const KeyMeta& meta) {
  return "name=" + meta.name + "\nid=" + meta.id + "\nvolatile=" + (meta.is_volatile ? "1" : "0") +
         "\nboot=" + meta.boot + "\nlink=" + (meta.link ? "1" : "0") + "\nsddl=" + meta.sddl +
         "\n";
}

std::optional<KeyMeta> read_meta(const fs::path& key_dir) {
  std::istringstream in(read_text(key_dir / "key"));
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=', so a field's own text may contain more of them.
    const auto eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // A description with a field missing or an extra one is rejected whole, and the key then counts
  // as absent.
  if (fields.size() != 6) return std::nullopt;
  return KeyMeta{fields["name"], fields["id"], fields["volatile"] == "1", fields["boot"],
                 fields["link"] == "1", fields["sddl"]};
}

// Every call holds the registry's lock file, so processes see each call whole.
class RegistryLock {
 public:
  explicit RegistryLock(const fs::path& dir) {
    std::error_code ec;
    // Creates the machine hive's folder as well, so ensure_system_keys has a parent to build in.
    fs::create_directories(dir / "HKLM", ec);
    fd_ = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Waits until the lock is free. The lock belongs to this open descriptor, so threads of one
    // process exclude each other too, and a second RegistryLock taken while one is held in the
    // same thread would wait forever. Code running under the lock must therefore not call the
    // public registry functions.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~RegistryLock() {
    // Closing the descriptor also releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Context {
  fs::path dir;
  std::string boot;
};

// Hex makes any name a plain file name and the lower-casing makes lookup ignore case: "Run" and
// "RUN" both become "k-72756e".
std::string child_folder(std::string_view name) { return "k-" + hex(lower(name)); }

// The key's description when the folder holds a live key (not one of an earlier boot).
std::optional<KeyMeta> live_meta(const Context& context, const fs::path& key_dir) {
  std::error_code ec;
  if (!fs::is_directory(key_dir, ec)) return std::nullopt;
  auto meta = read_meta(key_dir);
  if (!meta) return std::nullopt;
  // A volatile key written under "<id>:0" is dead once the boot reads "<id>:1". Its folder stays
  // on disk until the key is created again or a parent is deleted.
  if (meta->is_volatile && meta->boot != context.boot) return std::nullopt;
  return meta;
}

// Runs at the start of each locked call and returns at once when the SOFTWARE folder is there. A
// failure is not reported; the next call simply tries again.
void ensure_system_keys(const Context& context) {
  const fs::path software = context.dir / "HKLM" / child_folder("SOFTWARE");
  std::error_code ec;
  if (fs::is_directory(software, ec)) return;
  // The key is built under a "t-" name, which lookups and subkey counts pass over, and gets its
  // real name when it is complete.
  const fs::path tmp = context.dir / "HKLM" / ("t-" + random_id());
  fs::create_directories(tmp / "values", ec);
  KeyMeta meta{"SOFTWARE", random_id(), false, "", false, std::string(kSystemKeySddl)};
  if (!write_file_atomically(tmp / "key", encode_meta(meta), kTreeFileMode)) {
    fs::remove_all(tmp, ec);
    return;
  }
  fs::rename(tmp, software, ec);
}

// The folder of the key a handle opened, and its description; ERROR_KEY_DELETED when that key
// is gone, whatever now stands under its name.
base::Result<std::pair<fs::path, std::optional<KeyMeta>>, std::uint32_t> resolve(
    const Context& context, const RegistryKey::Impl& key) {
  fs::path at = context.dir / key.hive;
  if (key.path.empty()) {
    // A user's hive comes into being with its first use.
    std::error_code ec;
    fs::create_directories(at, ec);
    // A hive root has no description. Callers take the empty optional as the sign of a root, and
    // refuse to set values or security on it.
    return std::make_pair(at, std::optional<KeyMeta>{});
  }
  std::optional<KeyMeta> meta;
  for (const auto& name : key.path) {
    // Every level must be live, so a key below a dead volatile parent is gone as well, even if its
    // own folder is intact.
    at /= child_folder(name);
    meta = live_meta(context, at);
    if (!meta) return base::fail(win32::kKeyDeleted);
  }
  // The path exists, but the key may be a later one: after a delete and a create under the same
  // name the id differs, and the old handle must not reach the new key.
  if (meta->id != key.id) return base::fail(win32::kKeyDeleted);
  return std::make_pair(at, meta);
}

// Runs one operation under the registry lock. The fault check comes first, so an injected failure
// touches nothing on disk. The boot is read after the lock is taken, so a simulated restart cannot
// fall between that reading and the body. The lock is held until the body has returned its result.
template <typename F>
auto with_registry(std::string_view operation, F&& body) -> decltype(body(std::declval<Context&>())) {
  if (auto code = injected_fault(operation)) return base::fail(*code);
  auto dir = registry_dir();
  if (!dir.ok()) return base::fail(dir.error());
  RegistryLock lock(dir.value());
  if (!lock.ok()) return base::fail(win32::kAccessDenied);
  Context context{dir.value(), current_boot(dir.value())};
  ensure_system_keys(context);
  return body(context);
}

// Touches no disk; whether the key exists is found out when the handle is resolved.
RegistryKey make_key(std::string hive, std::vector<std::string> path, std::string id) {
  auto impl = std::make_shared<RegistryKey::Impl>();
  impl->hive = std::move(hive);
  impl->path = std::move(path);
  impl->id = std::move(id);
  return RegistryKey(std::move(impl));
}

// Opens one level below the parent; a name with a backslash is refused, and callers split longer
// paths. The new handle takes its id from the description on disk, which ties it to the key that
// stands there now.
base::Result<RegistryKey, std::uint32_t> open_in(const Context& context, const RegistryKey& parent,
                                                 std::string_view name, std::uint32_t options) {
  if (name.find('\\') != std::string_view::npos) return base::fail(win32::kInvalidParameter);
  auto at = resolve(context, parent.impl());
  if (!at.ok()) return base::fail(at.error());
  // No name opens the same key again.
  if (name.empty()) return make_key(parent.impl().hive, parent.impl().path, parent.impl().id);
  const auto meta = live_meta(context, at.value().first / child_folder(name));
  if (!meta) return base::fail(win32::kFileNotFound);
  // Links are not followed: without the open-link option the call fails instead of handing back
  // the link itself.
  if (meta->link && (options & registry::kOptionOpenLink) == 0) {
    return base::fail(win32::kNotSupported);
  }
  auto path = parent.impl().path;
  path.push_back(lower(name));
  return make_key(parent.impl().hive, std::move(path), meta->id);
}

base::Result<CreatedKey, std::uint32_t> create_in(const Context& context,
                                                  const RegistryKey& parent, std::string_view name,
                                                  std::uint32_t options,
                                                  const ObjectSecurity* security) {
  if (name.empty() || name.find('\\') != std::string_view::npos) {
    return base::fail(win32::kInvalidParameter);
  }
  auto at = resolve(context, parent.impl());
  if (!at.ok()) return base::fail(at.error());
  const auto& [parent_dir, parent_meta] = at.value();
  const fs::path child = parent_dir / child_folder(name);
  auto path = parent.impl().path;
  path.push_back(lower(name));
  // A live key is opened as it stands; the security passed in and the volatile option have no
  // effect on it.
  if (auto meta = live_meta(context, child)) {
    if (meta->link && (options & registry::kOptionOpenLink) == 0) {
      return base::fail(win32::kNotSupported);
    }
    return CreatedKey{make_key(parent.impl().hive, std::move(path), meta->id),
                      registry::kOpenedExistingKey};
  }
  const bool is_volatile = (options & registry::kOptionVolatile) != 0;
  // A lasting key under a volatile one would lose its parent at the next boot. A hive root has no
  // description, so both kinds may be created there.
  if (parent_meta && parent_meta->is_volatile && !is_volatile) {
    return base::fail(win32::kChildMustBeVolatile);
  }
  std::error_code ec;
  // What may be left here is not live; it must go, since a folder cannot be renamed onto one that
  // is not empty.
  fs::remove_all(child, ec);  // a key of an earlier boot
  KeyMeta meta;
  meta.name = std::string(name);
  meta.id = random_id();
  meta.is_volatile = is_volatile;
  meta.boot = is_volatile ? context.boot : "";
  meta.link = (options & registry::kOptionCreateLink) != 0;
  // The caller's security comes first, then a copy of the parent's text, and the system default
  // directly under a hive root. As it is a copy, later changes to the parent do not reach this
  // key.
  meta.sddl = security != nullptr ? object_security_to_sddl(*security)
                                  : (parent_meta ? parent_meta->sddl : std::string(kSystemKeySddl));
  const fs::path tmp = parent_dir / ("t-" + random_id());
  fs::create_directories(tmp / "values", ec);
  // Covers a failure to create the folders as well as one to write the description; the half-built
  // folder is removed either way.
  if (ec || !write_file_atomically(tmp / "key", encode_meta(meta), kTreeFileMode)) {
    fs::remove_all(tmp, ec);
    return base::fail(win32::kWriteFault);
  }
  // The key appears in this one step, with its description and values folder already in place.
  fs::rename(tmp, child, ec);
  if (ec) {
    fs::remove_all(tmp, ec);
    return base::fail(win32::kWriteFault);
  }
  return CreatedKey{make_key(parent.impl().hive, std::move(path), meta.id),
                    registry::kCreatedNewKey};
}

// Counts direct subkeys. The "k-" test leaves out the values folder, the lock's file and the "t-"
// and "d-" folders of keys being built or removed; live_meta leaves out volatile keys of an
// earlier boot.
std::uint32_t live_subkeys(const Context& context, const fs::path& dir) {
  std::uint32_t count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const auto leaf = entry.path().filename().string();
    if (leaf.rfind("k-", 0) == 0 && live_meta(context, entry.path())) ++count;
  }
  return count;
}

base::Result<void, std::uint32_t> delete_in(const Context& context, const RegistryKey& parent,
                                            std::string_view name) {
  auto at = resolve(context, parent.impl());
  if (!at.ok()) return base::fail(at.error());
  const fs::path child = at.value().first / child_folder(name);
  if (!live_meta(context, child)) return base::fail(win32::kFileNotFound);
  // A key with live subkeys is refused, so a tree has to be deleted from its leaves upwards. Dead
  // volatile subkeys do not count and disappear with the folder.
  if (live_subkeys(context, child) != 0) return base::fail(win32::kAccessDenied);
  // The rename makes the key vanish in one step. Removing the files afterwards may fail without
  // changing the result, because a leftover "d-" folder is not seen as a key.
  const fs::path gone = at.value().first / ("d-" + random_id());
  std::error_code ec;
  fs::rename(child, gone, ec);
  if (ec) return base::fail(win32::kAccessDenied);
  fs::remove_all(gone, ec);
  return {};
}

}  // namespace

RegistryKey RegistryKey::local_machine() {
  return make_key(std::string(kMachineHive), {}, std::string(kRootId));
}

// The hive's folder is named after the SID of the process's real user id, so accounts do not share
// one; resolve creates the folder on first use.
RegistryKey RegistryKey::current_user() {
  const std::string sid = sid_to_string(account_sid_for_uid(::getuid()));
  return make_key("HKU/" + sid, {}, std::string(kUserRootId));
}

base::Result<RegistryKey, std::uint32_t> reg_open_key(const RegistryKey& parent,
                                                      std::string_view name, std::uint32_t options,
                                                      std::uint32_t) {
  return with_registry("RegOpenKeyExW", [&](Context& context) {
    return open_in(context, parent, name, options);
  });
}

base::Result<CreatedKey, std::uint32_t> reg_create_key(const RegistryKey& parent,
                                                       std::string_view name,
                                                       std::uint32_t options, std::uint32_t,
                                                       const ObjectSecurity* security) {
  return with_registry("RegCreateKeyExW", [&](Context& context) {
    return create_in(context, parent, name, options, security);
  });
}

base::Result<void, std::uint32_t> reg_delete_key(const RegistryKey& parent,
                                                 std::string_view name) {
  return with_registry("RegDeleteKeyExW",
                       [&](Context& context) { return delete_in(context, parent, name); });
}

base::Result<void, std::uint32_t> reg_set_value(const RegistryKey& key, std::string_view name,
                                                std::uint32_t type,
                                                std::span<const std::uint8_t> data) {
  return with_registry("RegSetValueExW", [&](Context& context) -> base::Result<void, std::uint32_t> {
    auto at = resolve(context, key.impl());
    if (!at.ok()) return base::fail(at.error());
    // A hive root has no description and no values folder, so nothing can be set on it.
    if (!at.value().second) return base::fail(win32::kAccessDenied);
    std::string bytes(4, '\0');
    // The file starts with the type as four little-endian bytes, so type 4 is stored as 04 00 00
    // 00, and the data follows. Empty data leaves a file of four bytes.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(type >> (8 * i));
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (!write_file_atomically(at.value().first / "values" / hex(lower(name)), bytes,
                               kTreeFileMode)) {
      return base::fail(win32::kWriteFault);
    }
    return {};
  });
}

base::Result<RegistryValue, std::uint32_t> reg_query_value(const RegistryKey& key,
                                                           std::string_view name) {
  return with_registry("RegQueryValueExW",
                       [&](Context& context) -> base::Result<RegistryValue, std::uint32_t> {
                         auto at = resolve(context, key.impl());
                         if (!at.ok()) return base::fail(at.error());
                         const fs::path file = at.value().first / "values" / hex(lower(name));
                         std::error_code ec;
                         if (!fs::is_regular_file(file, ec)) return base::fail(win32::kFileNotFound);
                         const std::string bytes = read_text(file);
                         // Shorter than the type field, so it cannot be a stored value.
                         if (bytes.size() < 4) return base::fail(win32::kInvalidData);
                         RegistryValue value;
                         for (int i = 0; i < 4; ++i) {
                           // The cast through unsigned char stops a byte such as 0x80 from being
                           // sign-extended over the higher bits.
                           value.type |= static_cast<std::uint32_t>(
                                             static_cast<unsigned char>(bytes[i]))
                                         << (8 * i);
                         }
                         value.data.assign(bytes.begin() + 4, bytes.end());
                         return value;
                       });
}

base::Result<void, std::uint32_t> reg_delete_value(const RegistryKey& key, std::string_view name) {
  return with_registry("RegDeleteValueW",
                       [&](Context& context) -> base::Result<void, std::uint32_t> {
                         auto at = resolve(context, key.impl());
                         if (!at.ok()) return base::fail(at.error());
                         const fs::path file = at.value().first / "values" / hex(lower(name));
                         std::error_code ec;
                         if (!fs::is_regular_file(file, ec))
                           return base::fail(win32::kFileNotFound);
                         // Both tests are needed: remove returns false without an error when the
                         // file was not there.
                         if (!fs::remove(file, ec) || ec) return base::fail(win32::kAccessDenied);
                         return {};
                       });
}

base::Result<std::vector<std::string>, std::uint32_t> reg_enum_value_names(
    const RegistryKey& key) {
  return with_registry(
      "RegEnumValueW", [&](Context& context) -> base::Result<std::vector<std::string>, std::uint32_t> {
        auto at = resolve(context, key.impl());
        if (!at.ok()) return base::fail(at.error());
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(at.value().first / "values", ec)) {
          const std::string file = entry.path().filename().string();
          // Skips temporary files and names that cannot be pairs of hex digits.
          if (entry.path().extension() == ".tmp" || file.size() % 2 != 0) continue;
          std::string name;
          for (std::size_t i = 0; i < file.size(); i += 2) {
            // The names come back in lower case, as that is what the file name encodes: a value
            // set as "Path" has the file "70617468" and is listed as "path".
            name.push_back(static_cast<char>(std::stoi(file.substr(i, 2), nullptr, 16)));
          }
          names.push_back(std::move(name));
        }
        // Folder order is unspecified, so sorting gives callers a repeatable list.
        std::sort(names.begin(), names.end());
        return names;
      });
}

base::Result<RegistryKeyInfo, std::uint32_t> reg_query_info_key(const RegistryKey& key) {
  return with_registry("RegQueryInfoKeyW",
                       [&](Context& context) -> base::Result<RegistryKeyInfo, std::uint32_t> {
                         auto at = resolve(context, key.impl());
                         if (!at.ok()) return base::fail(at.error());
                         RegistryKeyInfo info;
                         info.subkeys = live_subkeys(context, at.value().first);
                         std::error_code ec;
                         for (const auto& entry :
                              fs::directory_iterator(at.value().first / "values", ec)) {
                           if (entry.path().extension() != ".tmp") ++info.values;
                         }
                         return info;
                       });
}

base::Result<ObjectSecurity, std::uint32_t> get_key_security(const RegistryKey& key) {
  return with_registry("GetSecurityInfo",
                       [&](Context& context) -> base::Result<ObjectSecurity, std::uint32_t> {
                         auto at = resolve(context, key.impl());
                         if (!at.ok()) return base::fail(at.error());
                         // A hive root stores no security text to return.
                         if (!at.value().second) return base::fail(win32::kAccessDenied);
                         auto security = object_security_from_sddl(at.value().second->sddl, 1);
                         if (!security.ok()) return base::fail(win32::kInvalidData);
                         return security.value();
                       });
}

base::Result<void, std::uint32_t> set_key_security(const RegistryKey& key,
                                                   const ObjectSecurity& security) {
  return with_registry("SetSecurityInfo", [&](Context& context) -> base::Result<void, std::uint32_t> {
    auto at = resolve(context, key.impl());
    if (!at.ok()) return base::fail(at.error());
    if (!at.value().second) return base::fail(win32::kAccessDenied);
    // Changes the security in a copy of the description and rewrites the whole file. The id must
    // stay as it is, or handles already open on the key would find it deleted. Subkeys keep their
    // own text.
    KeyMeta meta = *at.value().second;
    meta.sddl = object_security_to_sddl(security);
    if (!write_file_atomically(at.value().first / "key", encode_meta(meta), kTreeFileMode)) {
      return base::fail(win32::kWriteFault);
    }
    return {};
  });
}

base::Result<RegistryTransaction, std::uint32_t> RegistryTransaction::create(std::uint32_t) {
  if (auto code = injected_fault("CreateTransaction")) return base::fail(*code);
  return RegistryTransaction();
}

// Undoes the created keys unless the transaction is already done; a destructor has nowhere to
// report the result.
RegistryTransaction::~RegistryTransaction() { (void)rollback(); }

base::Result<RegistryKey, std::uint32_t> RegistryTransaction::open_key(const RegistryKey& parent,
                                                                       std::string_view name,
                                                                       std::uint32_t options,
                                                                       std::uint32_t) {
  // Opening changes nothing, so nothing is recorded for rollback.
  return with_registry("RegOpenKeyTransactedW", [&](Context& context) {
    return open_in(context, parent, name, options);
  });
}

base::Result<CreatedKey, std::uint32_t> RegistryTransaction::create_key(
    const RegistryKey& parent, std::string_view name, std::uint32_t options, std::uint32_t,
    const ObjectSecurity* security) {
  // The key is made at once and other processes see it before the transaction ends; the
  // transaction can only take it back later.
  auto created = with_registry("RegCreateKeyTransactedW", [&](Context& context) {
    return create_in(context, parent, name, options, security);
  });
  // A key that existed before is not recorded, so a rollback leaves it alone.
  if (created.ok() && created.value().disposition == registry::kCreatedNewKey) {
    created_.emplace_back(parent, std::string(name));
  }
  return created;
}

base::Result<void, std::uint32_t> RegistryTransaction::rollback() {
  if (done_) return {};
  // Set before any work, so a second call, including the destructor's, does nothing even if this
  // one fails.
  done_ = true;
  if (auto code = injected_fault("RollbackTransaction")) return base::fail(*code);
  base::Result<void, std::uint32_t> result;
  // Goes from the newest key to the oldest, because a key with live subkeys cannot be deleted:
  // with A created and then B below it, B goes first and A follows.
  while (!created_.empty()) {
    // Moved out first, since pop_back destroys the element.
    auto [parent, name] = std::move(created_.back());
    created_.pop_back();
    auto deleted = reg_delete_key(parent, name);
    // Keeps the first failure but goes on with the remaining keys. A key that somebody has already
    // deleted by name is not a failure.
    if (!deleted.ok() && deleted.error() != win32::kFileNotFound && result.ok()) result = deleted;
  }
  return result;
}

namespace {

constexpr std::uint32_t kErrorMoreData = 234;

// The names of a key path, split at backslashes; none may be empty.
std::optional<std::vector<std::string_view>> key_path_names(std::string_view path) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  // The test includes the end of the text, so an empty path or a final backslash yields an empty
  // name and is rejected. For "A\B" start goes 0, 2, 4 and stops; for "A\" it reaches 2, equal to
  // the size, and finds nothing there.
  while (start <= path.size()) {
    const auto end = std::min(path.find('\\', start), path.size());
    const auto name = path.substr(start, end - start);
    if (name.empty()) return std::nullopt;
    names.push_back(name);
    start = end + 1;
  }
  return names;
}

}  // namespace

base::Result<RegistryKey, std::uint32_t> reg_open_local_machine_key(std::string_view path) {
  auto names = key_path_names(path);
  if (!names) return base::fail(win32::kInvalidParameter);
  auto key = RegistryKey::local_machine();
  // Each level is a separate locked call, so a key deleted by another process on the way down ends
  // the walk with an error.
  for (auto name : *names) {
    auto next = reg_open_key(key, name, registry::kOptionNonVolatile,
                             registry::kKeyQueryValue | registry::kKeyWow64_64Key);
    if (!next.ok()) return base::fail(next.error());
    key = std::move(next).value();
  }
  return key;
}

base::Result<RegistryValueSize, std::uint32_t> reg_query_value_size(const RegistryKey& key,
                                                                   std::string_view name) {
  // Reads the whole value to learn its size, so the answer may be out of date by the time the data
  // is fetched.
  auto value = reg_query_value(key, name);
  if (!value.ok()) return base::fail(value.error());
  return RegistryValueSize{value.value().type, value.value().data.size()};
}

base::Result<RegistryValue, std::uint32_t> reg_query_value(const RegistryKey& key,
                                                           std::string_view name,
                                                           std::uint64_t capacity) {
  auto value = reg_query_value(key, name);
  if (!value.ok()) return base::fail(value.error());
  // A value of exactly the capacity still fits. A larger one gives an error and no partial data.
  if (value.value().data.size() > capacity) return base::fail(kErrorMoreData);
  return std::move(value).value();
}

base::Status set_registry_value(const fs::path& root, std::string_view path,
                                std::string_view name, std::uint32_t type,
                                std::span<const std::uint8_t> data) {
  auto current = machine_root();
  std::error_code ec;
  // Compares the folders themselves, not their spelling. The calls below work on the current
  // machine root, so for another root they would write into the wrong tree.
  if (!current.ok() || !fs::equivalent(current.value(), root, ec)) {
    return base::fail("the registry model serves only the current machine root");
  }
  auto names = key_path_names(path);
  if (!names) return base::fail("invalid registry key path " + std::string(path));
  auto key = RegistryKey::local_machine();
  // Creates the levels that are missing and opens those that exist. Levels made before a failure
  // stay in place.
  for (auto part : *names) {
    auto created = reg_create_key(key, part, registry::kOptionNonVolatile, registry::kKeyAllAccess,
                                  nullptr);
    if (!created.ok()) {
      return base::fail("cannot create the registry key " + std::string(part) + ": Windows error " +
                        std::to_string(created.error()));
    }
    key = std::move(created).value().key;
  }
  auto set = reg_set_value(key, name, type, data);
  if (!set.ok()) {
    return base::fail("cannot write the registry value " + std::string(name) + ": Windows error " +
                      std::to_string(set.error()));
  }
  return {};
}

// Ends the current boot for volatile keys by raising the restart count under the registry lock.
// With no file yet the count is 0 and "1" is written, so current_boot goes from "<id>:0" to
// "<id>:1". No key folder is touched; the old volatile keys just stop being live.
base::Status simulate_restart(const fs::path& root) {
  const fs::path dir = root / "registry";
  std::error_code ec;
  fs::create_directories(dir, ec);
  RegistryLock lock(dir);
  if (!lock.ok()) return base::fail("registry lock");
  std::string text = read_text(dir / "restarts");
  const unsigned long restarts = text.empty() ? 0 : std::stoul(text);
  if (!write_file_atomically(dir / "restarts", std::to_string(restarts + 1), kTreeFileMode)) {
    return base::fail("registry restart count");
  }
  return {};
}

}  // namespace quorvan::platform
