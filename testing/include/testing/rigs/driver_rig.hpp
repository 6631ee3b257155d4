#pragma once

// The driver on a modelled kernel as its tests and benchmarks drive it: the route service's
// released image and identity, its binding and a game's selection and scope as the service
// sends them, and requests through the device waited for until they complete.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/driver_entry.hpp"
#include "driver/native_records.hpp"
#include "platform/model/kernel_model.hpp"

namespace quorvan::testing::driver_rig {

inline constexpr const char* kRouteSid = "S-1-5-80-11-22-33-44-55";
inline constexpr const char* kRecoverySid = "S-1-5-80-6-7-8-9-10";
inline constexpr platform::kernel::ProcessId kRoute = 100;
inline constexpr platform::kernel::ProcessId kNextRoute = 101;
inline constexpr std::string_view kReleased = "released route service image";
inline constexpr std::string_view kRecoveryImage = "released recovery tool image";
inline constexpr driver::Id16 kBootIdentity{7, 7, 7};
// The route service's loopback listener of a scope.
inline constexpr std::uint64_t kListenerEndpoint = 3011;
inline constexpr std::uint16_t kPort = 40000;
inline constexpr driver::Address kLoopbackV4{127, 0, 0, 1};
inline constexpr const char* kGame = "C:\\games\\game.exe";

// UTF-16LE with its terminating zero character, as the engine names an image.
driver::Bytes utf16(std::string_view text);
platform::kernel::Token service_token(const std::string& sid);
// The route service's match descriptor: one allow entry for its per-service SID.
driver::Bytes service_descriptor(const std::string& sid);
// The route service's image as the engine names it.
driver::Bytes app_id();
driver::Esb1 binding(std::uint64_t id, std::uint32_t family);
// A self-relative descriptor of one allow entry for S-1-5-21-<a>-11-22-33-<rid>: 64 bytes.
driver::Bytes individual_descriptor(std::uint32_t rid, std::uint32_t authority = 21);
// A GAI1 request of `action` for `game` and the user of individual_descriptor(1001); a select
// carries the application id blob and the descriptor.
driver::Bytes gai1(std::uint32_t action, std::uint64_t id, std::uint64_t floor,
                   std::uint64_t selection = 0, std::string_view game = kGame);

// The boot witness under the current machine root, as the installing program leaves it: the key
// chain made with the installer's descriptor (the witness key volatile) and the witness key's one
// value set to `value` of `type`, or the sound value for `identity`. False when the registry
// refuses.
bool lay_boot_witness(driver::ByteView value, std::uint32_t type);
bool lay_boot_witness(const driver::Id16& identity);
// Deletes the witness key (what a restart or another program may do to it).
bool delete_boot_witness();

// Loads the driver with the route service's and the recovery tool's images trusted and starts
// the two route service processes from an image written to `dir`. The boot witness of
// kBootIdentity is laid under the current machine root first.
std::uint32_t load(platform::kernel::Kernel& kernel, const std::filesystem::path& dir,
                   std::unique_ptr<driver::Driver>& out);

struct Outcome {
  std::uint32_t status = 0;
  driver::Bytes output;
};
// One request through the device, waited for until it completes, whoever completes it.
Outcome request(platform::kernel::Kernel& kernel, platform::kernel::FileId file,
                std::uint32_t function, const driver::Bytes& input, std::uint32_t output,
                platform::kernel::ProcessId pid = kRoute,
                std::optional<std::uint32_t> code = std::nullopt);

// The service's own socket events, as its sockets report them to the engine.
platform::filtering::ClassifyResult service_event(platform::kernel::Kernel& kernel,
                                                  platform::filtering::Layer layer,
                                                  std::uint64_t endpoint,
                                                  platform::kernel::ProcessId pid = kRoute,
                                                  std::uint64_t parent = 0,
                                                  std::uint16_t remote_port = 50001);
// The scope's listening socket: bound, listening and known to the engine by its endpoint id.
void listen(platform::kernel::Kernel& kernel);
// A session of another program with a filter that names `callout`, changed behind the engine's
// back so that no notify refused it: the callout cannot be unregistered until the session
// closes. 0 when the engine refused the session's objects.
platform::filtering::SessionId hold_callout(platform::filtering::FilterEngine& engine,
                                            const platform::filtering::Guid& callout);
// Whether the kernel debugger has a line holding `text`, waiting up to `seconds` for it to be
// printed while the kernel's clock moves on by `step_ms` every 10 ms.
bool printed(platform::kernel::Kernel& kernel, const std::string& text, int seconds = 5,
             std::uint32_t step_ms = 0);
driver::Els1 claim_request(std::uint64_t id, std::uint64_t scope,
                           std::uint64_t endpoint = kListenerEndpoint);
// The publication of `scope` for `game`, policy generation 12, over the listener generation.
driver::Epp1 publication(std::uint64_t id, std::uint64_t scope, std::uint64_t listener,
                         const driver::Id16& driver, const driver::Id16& service,
                         std::string_view game = kGame);

// A published scope 11 whose game (the image the engine names `game`) is routed: the service
// enrolled, the game selected, the listener claimed and the scope published, each checked to
// succeed.
struct RoutedScope {
  explicit RoutedScope(const std::filesystem::path& dir, std::string_view game = kGame);
  ~RoutedScope();
  RoutedScope(const RoutedScope&) = delete;
  RoutedScope& operator=(const RoutedScope&) = delete;
  bool ok() const { return error.empty(); }

  platform::kernel::Kernel kernel;
  std::unique_ptr<driver::Driver> driver;
  platform::kernel::FileId file = 0;
  driver::Id16 driver_identity{};
  driver::Id16 service_identity{};
  std::string error;  // the first step that failed
};

}  // namespace quorvan::testing::driver_rig
