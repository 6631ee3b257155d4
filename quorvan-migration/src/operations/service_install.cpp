/*
 * Registers, hardens and verifies the two runtime services, the route service and the recovery
 * service. One table gives each kind its program, argument, start type and access list, and both
 * the creating and the verifying side read it, so a service is accepted only if it matches what
 * this code would register. Changes follow one path: open or create, apply the security settings,
 * then open again through the full check and test interactive access. Texts from the service
 * manager pass through strict conversions first. The only state kept between calls is the flag
 * that limits the drift notice to one.
 */
#include "quorvan_migration/operations/service_install.hpp"

#include <atomic>
#include <cstdio>

#include "platform/files/machine_root.hpp"
#include "platform/files/program_folders.hpp"
#include "quorvan_migration/store/install_store.hpp"

namespace quorvan::migration {
namespace {

namespace r = platform::service_rights;
using platform::ServiceApi;
using Variant = MigrationError::Variant;

// Counted in UTF-16 units with the terminator, so the longest accepted text has 32,767 units.
constexpr std::size_t kWideLimit = 32'768;
constexpr std::uint32_t kProbeRights = r::kReadControl | r::kQueryStatus | r::kQueryConfig;
// Includes the start right but not stop, change or WRITE_DAC; a caller that needs those passes
// them as extra rights.
constexpr std::uint32_t kVerifiedRights =
    r::kReadControl | r::kStart | r::kQueryStatus | r::kQueryConfig;
// WRITE_DAC and the change right are here because apply_runtime_service_security works on the
// handle that creation returns.
constexpr std::uint32_t kCreateRights = r::kWriteDac | r::kReadControl | r::kStart |
                                        r::kQueryStatus | r::kChangeConfig | r::kQueryConfig;
// DELETE, WRITE_DAC, WRITE_OWNER, SERVICE_CHANGE_CONFIG, SERVICE_START and SERVICE_STOP.
constexpr std::uint32_t kWriteLikeRights = 0xD0032;

MigrationError plain(Variant v) {
  return MigrationError::plain(v);
}
MigrationError native(std::string operation, const platform::Win32Error& error) {
  return MigrationError::native(std::move(operation), error.code);
}

// Set by the first caller that reports drift and not cleared afterwards.
std::atomic<bool> g_drift_written{false};

// UTF-16 units to UTF-8, refusing an unpaired surrogate.
base::Result<std::string, MigrationError> decode_utf16(const char16_t* units, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return base::fail(MigrationError::Evidence);
      }
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written below
      // as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return base::fail(MigrationError::Evidence);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The UTF-16 length of a UTF-8 text, or none when it is not UTF-8.
std::optional<std::size_t> utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the sequence length; 0 marks a continuation byte or an
    // impossible lead byte.
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > text.size()) return std::nullopt;
    // Masks off the length bits: for two bytes 0x7F >> 2 is 0x1F, so C3 A9 becomes 3, then (3 <<
    // 6) | 0x29 = 0xE9.
    std::uint32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto n = static_cast<unsigned char>(text[i + k]);
      if ((n & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (n & 0x3F);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, values above Unicode's range and surrogates. C0 80, for instance,
    // decodes to 0, which is below the 0x80 that two bytes must reach.
    if (c < smallest[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    // Code points from 0x10000 up take a surrogate pair in UTF-16.
    units += c >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

bool is_allowed_owner(const platform::Sid& sid) {
  return sid == platform::local_system_sid() || sid == platform::builtin_administrators_sid();
}

// The checks an entry's binary form must pass: a valid SID whose size fits the entry.
bool entry_well_formed(const platform::AccessEntry& entry) {
  if (entry.sid.size() < 2 || entry.size() < 16) return false;
  // The 16 bytes are the entry header (4), the mask (4) and the fixed part of the SID (8); sid[1]
  // counts the sub-authorities of 4 bytes each. A SID with two of them needs at least 24 bytes.
  return entry.size() >= 16 + 4u * entry.sid[1];
}

// What one kind of runtime service must look like, used to create it as well as to verify it.
struct RuntimeKind {
  std::string_view name;
  std::string_view program;
  std::string_view argument;
  std::uint32_t start_type;
  std::string_view sddl;
  bool preshutdown;
};

// Returns null for an unknown kind, which callers turn into Evidence. The pointer stays valid
// because the table is static.
const RuntimeKind* runtime_kind(std::uint32_t kind) {
  static const RuntimeKind kinds[] = {
      {kRouteServiceName, "QuorvanGen2RouteService.exe", "--gen2-service",
       platform::service::kAutoStart, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;IU)", true},
      {kRecoveryServiceName, "QuorvanRecovery.exe", "--recovery-service",
       platform::service::kDemandStart, "D:P(A;;GA;;;SY)(A;;GA;;;BA)", false},
  };
  if (kind == kRouteServiceKind) return &kinds[0];
  if (kind == kRecoveryServiceKind) return &kinds[1];
  return nullptr;
}

}  // namespace

// ---- primitives ----

base::Result<ScManagerHandle, MigrationError> open_service_manager() {
  auto manager = ServiceApi::open_sc_manager(r::kManagerConnect | r::kManagerCreateService |
                                             r::kManagerEnumerateService);
  if (!manager.ok()) return base::fail(native("OpenSCManagerW", manager.error()));
  return std::move(manager.value());
}

// Only the does-not-exist code means false. Any other failure, such as denied access, is an error,
// so a service that cannot be opened is not mistaken for a missing one.
base::Result<bool, MigrationError> probe_service_exists(const ScManagerHandle& manager,
                                                        std::string_view name) {
  auto service = ServiceApi::open_service(manager, name, kProbeRights);
  if (service.ok()) return true;
  if (service.error().code == platform::win32::kServiceDoesNotExist) return false;
  return base::fail(native("OpenServiceW.exact-probe", service.error()));
}

base::Result<ServiceHandle, MigrationError> open_service_with_access(const ScManagerHandle& manager,
                                                                     std::string_view name,
                                                                     std::uint32_t rights) {
  auto service = ServiceApi::open_service(manager, name, rights);
  if (!service.ok()) return base::fail(native("OpenServiceW", service.error()));
  return std::move(service.value());
}

// Gives a process id only while the service runs or is starting. A stopping service is
// PendingOperation even if its process is still there.
base::Result<std::uint32_t, MigrationError> query_service_process_id(const ServiceHandle& service) {
  auto status = ServiceApi::query_status(service);
  if (!status.ok()) return base::fail(plain(Variant::PendingOperation));
  const auto state = status->status.current_state;
  if ((state == platform::service::kRunning || state == platform::service::kStartPending) &&
      status->process_id != 0) {
    return status->process_id;
  }
  return base::fail(plain(Variant::PendingOperation));
}

// Reads a terminated text of unknown length, looking at no more than kWideLimit units. Null is
// refused; an empty text is allowed.
base::Result<std::string, MigrationError> wide_config_string(const char16_t* text) {
  if (text == nullptr) return base::fail(MigrationError::Evidence);
  std::size_t length = 0;
  while (length < kWideLimit && text[length] != 0) ++length;
  if (length == kWideLimit) return base::fail(MigrationError::Evidence);
  return decode_utf16(text, length);
}

// Reads a text from a buffer of known capacity. Unlike wide_config_string it refuses an empty
// text.
base::Result<std::string, MigrationError> wide_result_string(const char16_t* buffer,
                                                             std::size_t capacity,
                                                             std::uint32_t reported_size) {
  if (buffer == nullptr || capacity == 0) return base::fail(MigrationError::Evidence);
  std::size_t length = 0;
  while (length < capacity && buffer[length] != 0) ++length;
  if (length == capacity || length == 0) return base::fail(MigrationError::Evidence);
  // A reported size counts the terminator: "abc" must be reported as 4. Zero means no size was
  // reported, and the test is skipped.
  if (reported_size != 0 && reported_size != length + 1) {
    return base::fail(MigrationError::Evidence);
  }
  return decode_utf16(buffer, length);
}

// Returns the text unchanged if it is valid UTF-8 and would fit the wide limit with its
// terminator.
base::Result<std::string, MigrationError> config_text(std::string_view text) {
  auto units = utf16_units(text);
  if (!units || *units >= kWideLimit) return base::fail(MigrationError::Evidence);
  return std::string(text);
}

// Composes the path from the machine root; the Win32 call name serves as the label on errors.
base::Result<std::filesystem::path, MigrationError> windows_directory() {
  // An injected fault is taken before any real work, so it shows up with its own code.
  if (auto code = platform::injected_fault("GetWindowsDirectoryW")) {
    return base::fail(MigrationError::native("GetWindowsDirectoryW.public", *code));
  }
  auto root = platform::machine_root();
  if (!root.ok()) {
    // Whatever made the root fail, the caller sees path-not-found.
    return base::fail(
        MigrationError::native("GetWindowsDirectoryW.public", platform::win32::kPathNotFound));
  }
  auto path = root.value() / "Windows";
  auto text = config_text(path.string());
  if (!text.ok()) return base::fail(text.error());
  return path;
}

// Commands are registered with this directory and process images are compared with it, so changing
// it makes services registered earlier fail their checks.
base::Result<std::filesystem::path, MigrationError> gen2_boundary_dir() {
  auto data = program_data_directory();
  if (!data.ok()) return base::fail(data.error());
  return data.value() / "Quorvan" / "Gen2" / "Boundary";
}

base::Result<platform::ProtectedDirectory, MigrationError> open_gen2_boundary_directory() {
  auto path = gen2_boundary_dir();
  if (!path.ok()) return base::fail(path.error());
  return open_system_protected_folder(path.value());
}

// ---- security and failure actions ----

base::Result<platform::Sid, MigrationError> copy_checked_sid(const platform::Sid& sid) {
  // 8 bytes is a SID without sub-authorities and 68 is one with the maximum of fifteen: 8 + 15 *
  // 4.
  if (!platform::is_valid_sid(sid) || sid.size() < 8 || sid.size() > 68 ||
      platform::sid_length(sid) != sid.size()) {
    return base::fail(MigrationError::Untrusted);
  }
  return sid;
}

// Builds one line of JSON by hand, which needs no escaping because only numbers are inserted. For
// 3 actions and 60 seconds it ends in "actions":3,"reset_s":60}} and a newline.
std::string drift_notice_line(std::uint32_t actions, std::uint32_t reset_s) {
  return "{\"route_service_failure_actions_drift\":{\"accepted\":\"restart_or_none_only\","
         "\"actions\":" +
         std::to_string(actions) + ",\"reset_s\":" + std::to_string(reset_s) + "}}\n";
}

bool drift_notice_written() {
  return g_drift_written.load();
}

// Reads the failure actions and sorts them into none, the product's own restarts or other
// restarts. Despite its name, `strict` is the setting that admits actions: without it, a service
// with any action at all is refused.
base::Result<FailureActionsReading, MigrationError> read_failure_actions(
    const ServiceHandle& service, bool strict) {
  auto read = ServiceApi::query_failure_actions(service);
  if (!read.ok()) return base::fail(MigrationError::Evidence);
  const auto& actions = read->actions;
  if (actions.size() > 64) return base::fail(MigrationError::Evidence);
  auto command = config_text(read->command);
  auto reboot = config_text(read->reboot_message);
  // Both texts must be empty, so neither a command nor a reboot message is attached to a failure.
  if (!command.ok() || !reboot.ok() || !command->empty() || !reboot->empty()) {
    return base::fail(MigrationError::Evidence);
  }
  FailureActionsReading out{FailureActionsClass::none, read->reset_period_s,
                            static_cast<std::uint32_t>(actions.size())};
  if (actions.empty()) return out;
  if (!strict) return base::fail(MigrationError::Evidence);
  for (const auto& action : actions) {
    // The types above restart are reboot and run-command, and one such action refuses the whole
    // list.
    if (action.type > platform::service::kActionRestart) {
      return base::fail(MigrationError::Evidence);
    }
  }
  using platform::FailureAction;
  // Restart after 5, 30 and 60 seconds. Order, delays and reset period must all match; a list with
  // one other delay is classed as other_restart, which is still accepted.
  const std::vector<FailureAction> product = {{platform::service::kActionRestart, 5'000},
                                              {platform::service::kActionRestart, 30'000},
                                              {platform::service::kActionRestart, 60'000}};
  out.action_class = read->reset_period_s == kProductResetPeriodS && actions == product
                         ? FailureActionsClass::product_restart
                         : FailureActionsClass::other_restart;
  return out;
}

base::Result<bool, MigrationError> query_failure_actions_flag(const ServiceHandle& service) {
  auto flag = ServiceApi::query_failure_actions_flag(service);
  if (!flag.ok()) return base::fail(MigrationError::Evidence);
  return flag.value();
}

// Requires an owner from the two allowed accounts, an access list that gives nobody else rights to
// change or control the service, acceptable failure actions and no triggers. Other accounts may
// still hold read rights.
base::Result<void, MigrationError> verify_service_security_and_recovery(
    const ServiceHandle& service, bool strict) {
  auto security = ServiceApi::query_object_security(
      service, platform::kOwnerSecurityInformation | platform::kDaclSecurityInformation);
  if (!security.ok()) return base::fail(MigrationError::Evidence);
  const auto& owner = security->owner;
  if (!owner || !platform::is_valid_sid(*owner) || owner->size() < 8 || owner->size() > 68) {
    return base::fail(MigrationError::Untrusted);
  }
  if (!is_allowed_owner(*owner)) return base::fail(MigrationError::Evidence);
  // A service without an access list would be open to everyone.
  if (!security->dacl_present) return base::fail(MigrationError::Evidence);
  for (const auto& entry : security->dacl) {
    if (entry.type != platform::kAccessAllowedAceType &&
        entry.type != platform::kAccessDeniedAceType) {
      return base::fail(MigrationError::Evidence);
    }
    if (!entry_well_formed(entry)) return base::fail(MigrationError::Evidence);
    // A deny entry takes rights away, so whom it names does not matter here.
    if (entry.type == platform::kAccessDeniedAceType) continue;
    // Generic rights are mapped to service rights first: an unmapped GENERIC_ALL has none of the
    // write-like bits and would slip through. The CCLC grant to interactive users is 0x5, shares
    // no bit with 0xD0032 and passes.
    const auto mapped = platform::map_generic_mask(entry.mask, r::kServiceMapping);
    if ((mapped & kWriteLikeRights) == 0) continue;
    auto sid = copy_checked_sid(entry.sid);
    if (!sid.ok()) return base::fail(sid.error());
    if (!is_allowed_owner(sid.value())) return base::fail(MigrationError::Evidence);
  }
  auto actions = read_failure_actions(service, strict);
  if (!actions.ok()) return base::fail(actions.error());
  // Drift is accepted but reported. The exchange hands back the old value, so among several
  // threads only one writes the line.
  if (actions->action_class == FailureActionsClass::other_restart &&
      !g_drift_written.exchange(true)) {
    const auto line = drift_notice_line(actions->action_count, actions->reset_period_s);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // A trigger could start or stop the service outside this code's control, so none is allowed.
  auto triggers = ServiceApi::query_trigger_count(service);
  if (!triggers.ok() || triggers.value() != 0) return base::fail(MigrationError::Evidence);
  return {};
}

// ---- runtime services ----

base::Result<std::string, MigrationError> runtime_service_command(std::uint32_t kind) {
  const RuntimeKind* k = runtime_kind(kind);
  if (k == nullptr) return base::fail(MigrationError::Evidence);
  auto boundary = gen2_boundary_dir();
  if (!boundary.ok()) return base::fail(boundary.error());
  // The quotes keep a path with spaces in one piece. The same text is registered at creation and
  // compared on each verified open, so any change to it makes existing services fail.
  return "\"" + (boundary.value() / k->program).string() + "\" " + std::string(k->argument);
}

// Opens the service and compares its security and configuration with what this code registers; the
// first difference ends it. `start_type` and `sid_type` are the values the caller expects to find,
// which lets harden_runtime_service accept a service whose SID type is not set yet.
base::Result<ServiceHandle, MigrationError> open_verified_runtime_service(
    const ScManagerHandle& manager, std::uint32_t kind, std::uint32_t start_type,
    std::uint32_t sid_type, std::uint32_t extra_rights) {
  const RuntimeKind* k = runtime_kind(kind);
  if (k == nullptr) return base::fail(MigrationError::Evidence);
  auto opened = ServiceApi::open_service(manager, k->name, kVerifiedRights | extra_rights);
  if (!opened.ok()) return base::fail(native("OpenServiceW", opened.error()));
  // The handle closes with `service` on every path out of here but the last.
  ServiceHandle service = std::move(opened.value());
  // Only the route service may have failure actions.
  auto checked = verify_service_security_and_recovery(service, kind == kRouteServiceKind);
  if (!checked.ok()) return base::fail(checked.error());
  auto config = ServiceApi::query_config(service);
  if (!config.ok()) return base::fail(MigrationError::Evidence);
  if (config->service_type != platform::service::kWin32OwnProcess ||
      config->start_type != start_type ||
      config->error_control != platform::service::kErrorNormal || config->tag_id != 0) {
    return base::fail(MigrationError::Evidence);
  }
  auto group = config_text(config->load_order_group);
  if (!group.ok() || !group->empty()) return base::fail(MigrationError::Evidence);
  auto command = runtime_service_command(kind);
  if (!command.ok()) return base::fail(command.error());
  auto binary = config_text(config->binary_path_name);
  // An exact comparison: a difference in case, quoting or argument is refused.
  if (!binary.ok() || binary.value() != command.value()) {
    return base::fail(MigrationError::Evidence);
  }
  auto account = config_text(config->service_start_name);
  if (!account.ok() || account.value() != "LocalSystem") {
    return base::fail(MigrationError::Evidence);
  }
  // Exactly one dependency, the driver service; an additional one fails as well.
  if (config->dependencies.size() != 1 || config->dependencies[0] != kDriverServiceName) {
    return base::fail(MigrationError::Evidence);
  }
  auto sid = ServiceApi::query_sid_type(service);
  if (!sid.ok() || sid.value() != sid_type) return base::fail(MigrationError::Evidence);
  return service;
}

// The usual way to open a service that is fully set up: start type from the table, restricted SID
// type, no extra rights.
base::Result<ServiceHandle, MigrationError> open_runtime_service_for_kind(
    const ScManagerHandle& manager, std::uint32_t kind) {
  const RuntimeKind* k = runtime_kind(kind);
  if (k == nullptr) return base::fail(MigrationError::Evidence);
  return open_verified_runtime_service(manager, kind, k->start_type,
                                       platform::service::kSidTypeRestricted, 0);
}

// Sets the access list, then the SID type, then the preshutdown time. The handle needs WRITE_DAC
// and the change right. A failure midway leaves the earlier settings in place.
base::Result<void, MigrationError> apply_runtime_service_security(const ServiceHandle& service,
                                                                  std::uint32_t kind) {
  const RuntimeKind* k = runtime_kind(kind);
  if (k == nullptr) return base::fail(MigrationError::Evidence);
  auto descriptor = platform::object_security_from_sddl(k->sddl, 1);
  if (!descriptor.ok()) return base::fail(MigrationError::Persistence);
  // Only the access list is written; the owner stays as it is.
  if (!ServiceApi::set_object_security(service, platform::kDaclSecurityInformation,
                                       descriptor.value())
           .ok()) {
    return base::fail(MigrationError::Evidence);
  }
  if (!ServiceApi::set_sid_type(service, platform::service::kSidTypeRestricted).ok()) {
    return base::fail(MigrationError::Evidence);
  }
  // Gives the route service 20 seconds before shutdown. The verified open does not read this value
  // back.
  if (k->preshutdown && !ServiceApi::set_preshutdown_timeout(service, 20'000).ok()) {
    return base::fail(MigrationError::Evidence);
  }
  return {};
}

// Checks what interactive users may do: for the route service one grant of exactly the two query
// rights, for the recovery service no grant at all.
base::Result<void, MigrationError> verify_interactive_user_access(const ServiceHandle& service,
                                                                  std::uint32_t kind) {
  if (runtime_kind(kind) == nullptr) return base::fail(MigrationError::Evidence);
  auto security = ServiceApi::query_object_security(service, platform::kDaclSecurityInformation);
  if (!security.ok()) return base::fail(MigrationError::Evidence);
  if (!security->dacl_present) return base::fail(MigrationError::Untrusted);
  auto interactive = platform::object_security_from_sddl("O:IU", 1);
  if (!interactive.ok()) return base::fail(MigrationError::Persistence);
  auto iu = copy_checked_sid(*interactive->owner);
  if (!iu.ok()) return base::fail(iu.error());
  std::uint32_t count = 0;
  std::uint32_t merged = 0;
  for (const auto& entry : security->dacl) {
    if (entry.type != platform::kAccessAllowedAceType &&
        entry.type != platform::kAccessDeniedAceType) {
      return base::fail(MigrationError::Untrusted);
    }
    // The revision must be 1 and the size exact, where entry_well_formed also lets a larger entry
    // pass. The interactive SID has one sub-authority, so its entry is 20 bytes.
    if (entry.sid.size() < 2 || entry.size() < 16 || entry.sid[0] != 1 || entry.sid[1] > 15 ||
        entry.size() != 16 + 4u * entry.sid[1]) {
      return base::fail(MigrationError::Untrusted);
    }
    // An inherit-only entry does not apply to the service itself.
    if (entry.flags & platform::kInheritOnlyAce) continue;
    // Drops the four generic bits, leaving only the rights they stand for.
    const auto mapped = platform::map_generic_mask(entry.mask, r::kServiceMapping) & 0x0FFFFFFFu;
    if (entry.type == platform::kAccessDeniedAceType) {
      // Refused whichever SID is named, because a denied group may include interactive users.
      if (mapped & (r::kQueryConfig | r::kQueryStatus)) {
        return base::fail(MigrationError::Untrusted);
      }
      continue;
    }
    if (entry.sid == iu.value()) {
      ++count;
      merged |= mapped;
    }
  }
  // 0x5 is query configuration (0x1) plus query status (0x4). Two entries granting 0x1 and 0x4
  // merge to the same mask but fail on the count.
  const bool ok = kind == kRouteServiceKind ? count == 1 && merged == 0x5 : count == 0;
  if (!ok) return base::fail(MigrationError::Untrusted);
  return {};
}

// Creates the service if it is missing. An existing one is only verified, not repaired, so any
// difference comes back as an error.
base::Result<void, MigrationError> ensure_runtime_service(const ScManagerHandle& manager,
                                                          std::uint32_t kind) {
  const RuntimeKind* k = runtime_kind(kind);
  if (k == nullptr) return base::fail(MigrationError::Evidence);
  // This handle only answers whether the service exists; the verified open below gets its own.
  auto existing = ServiceApi::open_service(manager, k->name, r::kQueryConfig);
  if (existing.ok()) {
    auto verified = open_runtime_service_for_kind(manager, kind);
    if (!verified.ok()) return base::fail(verified.error());
    return verify_interactive_user_access(verified.value(), kind);
  }
  if (existing.error().code != platform::win32::kServiceDoesNotExist) {
    return base::fail(MigrationError::Evidence);
  }
  auto command = runtime_service_command(kind);
  if (!command.ok()) return base::fail(command.error());
  // These values must agree with what open_verified_runtime_service compares, or the service fails
  // its check right after creation.
  platform::CreateServiceRequest request;
  request.service_type = platform::service::kWin32OwnProcess;
  request.start_type = k->start_type;
  request.error_control = platform::service::kErrorNormal;
  request.binary_path_name = command.value();
  request.dependencies = {std::string(kDriverServiceName)};
  request.service_start_name = "LocalSystem";
  auto created = ServiceApi::create_service(manager, k->name, kCreateRights, request);
  if (!created.ok()) return base::fail(native("CreateServiceW", created.error()));
  auto applied = apply_runtime_service_security(created.value(), kind);
  if (!applied.ok()) return base::fail(applied.error());
  // Opened afresh, so the settings are read back from the service manager instead of being assumed
  // from the calls that set them.
  auto verified = open_runtime_service_for_kind(manager, kind);
  if (!verified.ok()) return base::fail(verified.error());
  return verify_interactive_user_access(verified.value(), kind);
}

// Brings a registered service to the full security settings and can be run again on one that
// already has them. A missing service counts as success, with nothing to do.
base::Result<void, MigrationError> harden_runtime_service(const ScManagerHandle& manager,
                                                          std::uint32_t kind) {
  const RuntimeKind* k = runtime_kind(kind);
  if (k == nullptr) return base::fail(MigrationError::Evidence);
  auto exists = probe_service_exists(manager, k->name);
  if (!exists.ok()) return base::fail(exists.error());
  if (!exists.value()) return {};
  constexpr std::uint32_t kExtra = r::kWriteDac | r::kChangeConfig;
  // Tried first for a service whose SID type is not set, then for one already restricted. If both
  // fail, the caller gets the second error.
  auto service = open_verified_runtime_service(manager, kind, k->start_type,
                                               platform::service::kSidTypeNone, kExtra);
  if (!service.ok()) {
    service = open_verified_runtime_service(manager, kind, k->start_type,
                                            platform::service::kSidTypeRestricted, kExtra);
  }
  if (!service.ok()) return base::fail(service.error());
  auto status = ServiceApi::query_status(service.value());
  // A running process keeps the token it started with, so the settings are changed only when no
  // process of the service is left.
  if (!status.ok() || status->status.current_state != platform::service::kStopped ||
      status->process_id != 0) {
    return base::fail(MigrationError::Evidence);
  }
  auto applied = apply_runtime_service_security(service.value(), kind);
  if (!applied.ok()) return base::fail(applied.error());
  // The proof uses the ordinary open, which insists on the restricted SID type even if the service
  // was found without one.
  auto verified = open_runtime_service_for_kind(manager, kind);
  if (!verified.ok()) return base::fail(verified.error());
  return verify_interactive_user_access(verified.value(), kind);
}

}  // namespace quorvan::migration
