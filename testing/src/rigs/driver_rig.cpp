#include "testing/rigs/driver_rig.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

#include "base/little_endian.hpp"
#include "driver/boot_witness.hpp"
#include "driver/native_codes.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/security/crypto.hpp"
#include "platform/model/registry.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "testing/ids.hpp"

namespace quorvan::testing::driver_rig {

using namespace driver;
namespace kernel = platform::kernel;
namespace filtering = platform::filtering;

Bytes utf16(std::string_view text) {
  Bytes out;
  for (char c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

kernel::Token service_token(const std::string& sid) {
  return {kernel::kLocalSystemSid, 0, {{sid, 0x4}}, {sid}};
}

Bytes service_descriptor(const std::string& sid_text) {
  const auto sid = platform::sid_from_string(sid_text).value();
  Bytes out(36 + sid.size(), 0);
  out[0] = 1;
  base::store_le<std::uint16_t>(out.data() + 2, 0x8004);
  base::store_le<std::uint32_t>(out.data() + 16, 20);
  out[20] = 2;
  base::store_le<std::uint16_t>(out.data() + 22, static_cast<std::uint16_t>(16 + sid.size()));
  base::store_le<std::uint16_t>(out.data() + 24, 1);
  base::store_le<std::uint16_t>(out.data() + 30, static_cast<std::uint16_t>(8 + sid.size()));
  base::store_le<std::uint32_t>(out.data() + 32, 1);
  std::copy(sid.begin(), sid.end(), out.begin() + 36);
  return out;
}

Bytes app_id() {
  return utf16("C:\\svc\\route.exe");
}

Esb1 binding(std::uint64_t id, std::uint32_t family) {
  return {id, family, app_id(), service_descriptor(kRouteSid)};
}

Bytes individual_descriptor(std::uint32_t rid, std::uint32_t authority) {
  Bytes d(64, 0);
  d[0] = 1;
  d[2] = 0x04;
  d[3] = 0x80;
  d[16] = 20;
  d[20] = 2;
  d[22] = 44;
  d[24] = 1;
  d[30] = 36;
  d[32] = 1;
  d[36] = 1;
  d[37] = 5;
  d[43] = 5;
  const std::uint32_t subs[] = {authority, 11, 22, 33, rid};
  for (int s = 0; s < 5; ++s) base::store_le<std::uint32_t>(d.data() + 44 + 4 * s, subs[s]);
  return d;
}

Bytes gai1(std::uint32_t action, std::uint64_t id, std::uint64_t floor, std::uint64_t selection,
           std::string_view game) {
  const bool select = action == 1;
  const Bytes app = utf16(game);
  const Bytes sd = individual_descriptor(1001);
  Bytes r(192, 0);
  std::copy_n("GAI1", 4, r.begin());
  base::store_le<std::uint16_t>(&r[4], 1);
  base::store_le<std::uint16_t>(
      &r[6], static_cast<std::uint16_t>(select ? 192 + app.size() + sd.size() : 192));
  base::store_le<std::uint64_t>(&r[8], id);
  base::store_le<std::uint32_t>(&r[16], action);
  base::store_le<std::uint64_t>(&r[32], selection);
  base::store_le<std::uint64_t>(&r[40], floor);
  std::fill(r.begin() + 56, r.begin() + 72, 1);
  std::fill(r.begin() + 72, r.begin() + 104, 2);
  const Id16 account = id16(5);
  std::copy(account.begin(), account.end(), r.begin() + 104);
  const auto app_digest = platform::sha256(app);
  const auto sd_digest = platform::sha256(sd);
  std::copy(app_digest.begin(), app_digest.end(), r.begin() + 120);
  std::copy(sd_digest.begin(), sd_digest.end(), r.begin() + 152);
  if (select) {
    base::store_le<std::uint32_t>(&r[184], static_cast<std::uint32_t>(app.size()));
    base::store_le<std::uint32_t>(&r[188], static_cast<std::uint32_t>(sd.size()));
    r.insert(r.end(), app.begin(), app.end());
    r.insert(r.end(), sd.begin(), sd.end());
  }
  return r;
}

namespace {

namespace reg = platform::registry;

std::optional<platform::RegistryKey> installer_key() {
  auto policy = migration::boot_witness_key_acl_policy();
  if (!policy.ok()) return std::nullopt;
  auto at = platform::reg_open_key(platform::RegistryKey::local_machine(),
                                   kBootWitnessKeyChain[0], reg::kOptionOpenLink,
                                   reg::kKeyAllAccess);
  if (!at.ok()) return std::nullopt;
  platform::RegistryKey key = at.value();
  for (std::size_t step = 1; step + 1 < kBootWitnessKeyChain.size(); ++step) {
    auto made = platform::reg_create_key(key, kBootWitnessKeyChain[step], reg::kOptionNonVolatile,
                                         reg::kKeyAllAccess, &policy.value().descriptor);
    if (!made.ok()) return std::nullopt;
    key = made.value().key;
  }
  return key;
}

}  // namespace

bool lay_boot_witness(ByteView value, std::uint32_t type) {
  auto policy = migration::boot_witness_key_acl_policy();
  const auto installer = installer_key();
  if (!policy.ok() || !installer) return false;
  auto witness = platform::reg_create_key(*installer, kBootWitnessKeyChain.back(),
                                          reg::kOptionVolatile, reg::kKeyAllAccess,
                                          &policy.value().descriptor);
  return witness.ok() &&
         platform::reg_set_value(witness.value().key, kBootWitnessValueName, type, value).ok();
}

bool lay_boot_witness(const Id16& identity) {
  return lay_boot_witness(encode_boot_witness(identity), reg::kRegBinary);
}

bool delete_boot_witness() {
  const auto installer = installer_key();
  return installer && platform::reg_delete_key(*installer, kBootWitnessKeyChain.back()).ok();
}

std::uint32_t load(kernel::Kernel& k, const std::filesystem::path& dir,
                   std::unique_ptr<Driver>& out) {
  const std::string image = (dir / "route").string();
  std::ofstream(image, std::ios::binary) << kReleased;
  if (!lay_boot_witness(kBootIdentity)) return status::STATUS_DEVICE_NOT_READY;
  const std::string released(kReleased), recovery(kRecoveryImage);
  DriverSettings settings{kRouteSid,
                          kRecoverySid,
                          {{1, released.size(), platform::sha256(released)},
                           {2, recovery.size(), platform::sha256(recovery)}}};
  const std::uint32_t loaded = Driver::load(k, settings, out);
  if (loaded != status::STATUS_SUCCESS) return loaded;
  k.processes.start({kRoute, image, service_token(kRouteSid)});
  k.processes.start({kNextRoute, image, service_token(kRouteSid)});
  k.work.wait_idle();  // the image hashes
  return loaded;
}

Outcome request(kernel::Kernel& k, kernel::FileId file, std::uint32_t function, const Bytes& input,
                std::uint32_t output, kernel::ProcessId pid, std::optional<std::uint32_t> code) {
  auto done = std::make_shared<std::promise<Outcome>>();
  auto got = done->get_future();
  k.io.device_control(file, {pid}, code.value_or(native_code(function)), input, output,
                      [done](const kernel::Completion& c) {
                        done->set_value(Outcome{c.status, c.output});
                      });
  if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return Outcome{0xFFFFFFFF, {}};
  }
  return got.get();
}

filtering::ClassifyResult service_event(kernel::Kernel& k, filtering::Layer layer,
                                        std::uint64_t endpoint, kernel::ProcessId pid,
                                        std::uint64_t parent, std::uint16_t remote_port) {
  filtering::ClassifyValues v;
  v.layer = layer;
  std::copy(kLoopbackV4.begin(), kLoopbackV4.end(), v.local.begin());
  v.local_port = kPort;
  v.app_id = app_id();
  v.sids = {platform::sid_from_string(kRouteSid).value()};
  v.process_id = pid;
  v.endpoint_id = endpoint;
  v.parent_endpoint = parent;
  if (layer == filtering::Layer::auth_recv_accept_v4) {
    std::copy(kLoopbackV4.begin(), kLoopbackV4.end(), v.remote.begin());
    v.remote_port = remote_port;
  }
  return k.wfp.classify(v);
}

void listen(kernel::Kernel& k) {
  filtering::IpAddress local{};
  std::copy(kLoopbackV4.begin(), kLoopbackV4.end(), local.begin());
  k.wfp.add_endpoint({kListenerEndpoint, 6, 4, local, kPort, app_id(), kRoute});
  service_event(k, filtering::Layer::resource_assignment_v4, kListenerEndpoint);
  service_event(k, filtering::Layer::auth_listen_v4, kListenerEndpoint);
}

filtering::SessionId hold_callout(filtering::FilterEngine& engine, const filtering::Guid& callout) {
  const filtering::SessionId holder = engine.open_session(true);
  filtering::Sublayer sublayer;
  sublayer.key = filtering::Guid{0x5eed0001};
  filtering::Filter filter;
  filter.key = filtering::Guid{0x5eed0002};
  filter.sublayer = sublayer.key;
  filter.action = filtering::ActionType::permit;
  std::uint64_t id = 0;
  if (holder == 0 || engine.add_sublayer(holder, sublayer) != filtering::error::kSuccess ||
      engine.add_filter(holder, filter, &id) != filtering::error::kSuccess) {
    return 0;
  }
  engine.tamper_filter(id, [&](filtering::Filter& f) {
    f.action = filtering::ActionType::callout_terminating;
    f.callout = callout;
  });
  return holder;
}

bool printed(kernel::Kernel& k, const std::string& text, int seconds, std::uint32_t step_ms) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  if (step_ms == 0) return k.await_debug_lines(text, 1, until);
  // The test plays the kernel's clock: it ticks every 10 ms of real time until the line comes.
  for (;;) {
    const auto tick = std::min(until, Clock::now() + std::chrono::milliseconds(10));
    if (k.await_debug_lines(text, 1, tick)) return true;
    if (Clock::now() >= until) return false;
    k.advance_ms(step_ms);
  }
}

Els1 claim_request(std::uint64_t id, std::uint64_t scope, std::uint64_t endpoint) {
  Els1 r;
  r.request_id = id;
  r.endpoint = endpoint;
  r.nonce = Id16{4, 4, 4};
  r.local = kLoopbackV4;
  r.local_port = kPort;
  r.family = 4;
  r.compartment = 1;
  r.scope = scope;
  return r;
}

Epp1 publication(std::uint64_t id, std::uint64_t scope, std::uint64_t listener,
                 const Id16& driver_identity, const Id16& service_identity,
                 std::string_view game) {
  Epp1 p;
  p.request_id = id;
  p.app = utf16(game);
  p.sd = individual_descriptor(1001);
  p.grant_ms = 20000;
  Epw1& w = p.policy;
  w.driver = driver_identity;
  w.service = service_identity;
  w.app = platform::sha256(p.app);
  w.descriptor = platform::sha256(p.sd);
  w.account = id16(5);
  w.account_session = id16(6);
  w.scope = scope;
  w.policy = 12;
  w.policy_value_2 = 13;
  w.listener = listener;
  w.policy_value_4 = 15;
  w.policy_value_5 = 16;
  w.session_value = 25;
  w.target_key = id16(23);
  w.target_address = Address{1, 1, 1, 1};
  for (std::size_t i = 0; i < w.target_binding.size(); ++i) {
    w.target_binding[i] = static_cast<std::uint8_t>(24 + i);
  }
  w.listener_nonce = Id16{4, 4, 4};
  w.listener_endpoint = kListenerEndpoint;
  w.listening_local = kLoopbackV4;
  w.listening_local_port = kPort;
  w.listening_family = 4;
  w.listening_compartment = 1;
  w.ingress_address = Address{8, 8, 4, 4};
  w.ingress_port = 443;
  return p;
}

RoutedScope::RoutedScope(const std::filesystem::path& dir, std::string_view game) {
  if (load(kernel, dir, driver) != status::STATUS_SUCCESS) {
    error = "driver load";
    return;
  }
  auto opened = kernel.io.open(std::string(kDeviceLinkName), {kRoute});
  if (opened.status != status::STATUS_SUCCESS) {
    error = "device open";
    return;
  }
  file = opened.file;
  const auto enrolled =
      request(kernel, file, function::kServiceBinding, encode(binding(1, 4)), kEak1Bytes);
  auto ack = decode_eak1(enrolled.output);
  if (enrolled.status != status::STATUS_SUCCESS || !ack) {
    error = "enrollment";
    return;
  }
  driver_identity = ack->driver;
  service_identity = ack->service;
  if (request(kernel, file, function::kAdmission, gai1(1, 2, 11, 0, game), kEak1Bytes).status !=
      status::STATUS_SUCCESS) {
    error = "selection";
    return;
  }
  listen(kernel);
  if (request(kernel, file, function::kListenerLease, encode(claim_request(3, 11)), kEak1Bytes)
          .status != status::STATUS_SUCCESS) {
    error = "listener claim";
    return;
  }
  if (request(kernel, file, function::kScopePublish,
              encode(publication(4, 11, 1, driver_identity, service_identity, game)), kEak1Bytes)
          .status != status::STATUS_SUCCESS) {
    error = "publication";
  }
}

RoutedScope::~RoutedScope() {
  driver.reset();
}

}  // namespace quorvan::testing::driver_rig
