#include "dev_driver.hpp"

#include <algorithm>
#include <cstring>

#include "api_types/demo_loopback.hpp"
#include "base/little_endian.hpp"
#include "driver/dev_device.hpp"
#include "driver/native_codes.hpp"

namespace quorvan::driver {

namespace kernel = platform::kernel;
namespace filtering = platform::filtering;

namespace {

constexpr std::uint32_t kBufferTooSmall = 0xC0000023;  // STATUS_BUFFER_TOO_SMALL
constexpr std::uint32_t kInvalidDeviceState = 0xC0000184;
// A reader that falls this far behind loses the newest datagrams, not the driver's memory.
constexpr std::size_t kMaxQueuedRecords = 256;
constexpr std::size_t kMaxQueuedBytes = 4u << 20;

std::uint32_t finish(kernel::Request& request, std::uint32_t status, std::uint32_t information) {
  request.complete(status, information);
  return status;
}

bool v6_layer(filtering::Layer layer) {
  return layer == filtering::Layer::connect_redirect_v6 ||
         layer == filtering::Layer::datagram_data_v6;
}

bool in_v4_range(const std::uint8_t* a, std::uint32_t base, unsigned prefix) {
  const std::uint32_t address =
      (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == (base & mask);
}

// The thirteen IPv4 ranges the driver leaves alone; a demo build's road, once allowed, takes
// loopback as public, where its relays and the game's destination are. The service's filters
// keep TCP connects to these ranges from the redirect callouts; a datagram's destination is
// checked here, as its layer's filter names no address.
bool non_public_v4(const std::uint8_t* a) {
  if (a[0] == 127 && api_types::demo_loopback_routes_allowed()) return false;
  struct Range {
    std::uint32_t base;
    unsigned prefix;
  };
  static constexpr Range kRanges[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x7F000000, 8},  {0x64400000, 10}, {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0A80000, 16}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC6120000, 15},
      {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 3},
  };
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [a](const Range& r) { return in_v4_range(a, r.base, r.prefix); });
}

bool v4_mapped(const filtering::IpAddress& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         a[10] == 0xFF && a[11] == 0xFF;
}

bool non_public(bool v6, const filtering::IpAddress& a) {
  if (!v6) return non_public_v4(a.data());
  if (v4_mapped(a)) return non_public_v4(a.data() + 12);
  if (std::all_of(a.begin(), a.begin() + 12, [](std::uint8_t b) { return b == 0; })) return true;
  if ((a[0] & 0xFE) == 0xFC) return true;                                         // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;                         // fe80::/10
  if (a[0] == 0xFF) return true;                                                  // ff00::/8
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8) return true;  // 2001:db8::/32
  return a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B &&
         std::all_of(a.begin() + 4, a.begin() + 12, [](std::uint8_t b) { return b == 0; });
}

std::vector<std::uint8_t> redirect_context(bool v6, const filtering::IpAddress& address,
                                           std::uint16_t port) {
  std::vector<std::uint8_t> context(dev::kRedirectContextBytes, 0);
  std::copy(dev::kRedirectTag.begin(), dev::kRedirectTag.end(), context.begin());
  base::store_le<std::uint16_t>(context.data() + 4, 1);
  base::store_le<std::uint16_t>(context.data() + 6, dev::kRedirectContextBytes);
  if (!v6) {
    base::store_le<std::uint16_t>(context.data() + 8, 2);
    context[10] = static_cast<std::uint8_t>(port >> 8);
    context[11] = static_cast<std::uint8_t>(port & 0xFF);
    std::copy(address.begin(), address.begin() + 4, context.begin() + 12);
  } else {
    base::store_le<std::uint16_t>(context.data() + 24, 23);
    context[26] = static_cast<std::uint8_t>(port >> 8);
    context[27] = static_cast<std::uint8_t>(port & 0xFF);
    std::copy(address.begin(), address.end(), context.begin() + 32);
  }
  return context;
}

// The record of one captured datagram (the UDP header and payload in `values.packet`).
std::vector<std::uint8_t> capture_record(const filtering::ClassifyValues& values) {
  const std::size_t payload = values.packet.size() - 8;
  std::vector<std::uint8_t> record(dev::kRecordHeaderBytes + payload, 0);
  std::uint8_t* r = record.data();
  base::store_le<std::uint32_t>(r, dev::kRecordHeaderWord);
  base::store_le<std::uint32_t>(r + 4, static_cast<std::uint32_t>(record.size()));
  r[8] = v6_layer(values.layer) ? 6 : 4;
  base::store_le<std::uint32_t>(r + 12, values.process_id);
  // A flow or endpoint the stack did not name still needs a non-zero identity in the record.
  base::store_le<std::uint64_t>(r + 16, values.flow_handle != 0 ? values.flow_handle : 1);
  base::store_le<std::uint64_t>(r + 24, values.endpoint_id != 0 ? values.endpoint_id : 1);
  base::store_le<std::uint32_t>(r + 32, values.compartment);
  base::store_le<std::uint32_t>(r + 36, values.interface_index);
  base::store_le<std::uint32_t>(r + 40, values.subinterface_index);
  base::store_le<std::uint16_t>(r + 44, values.local_port);
  base::store_le<std::uint16_t>(r + 46, values.remote_port);
  std::copy(values.local.begin(), values.local.end(), r + 48);
  std::copy(values.remote.begin(), values.remote.end(), r + 64);
  base::store_le<std::uint32_t>(r + dev::kPayloadLengthAt, static_cast<std::uint32_t>(payload));
  std::copy(values.packet.begin() + 8, values.packet.end(), r + dev::kRecordHeaderBytes);
  return record;
}

}  // namespace

DevDriver::DevDriver(kernel::Kernel& kernel) : t_(kernel) {}

DevDriver::~DevDriver() {
  undo();
}

void DevDriver::undo() {
  t_.kernel_.wfp.take_loopback_as_public({});
  for (const auto& key : t_.registered_callouts_) t_.kernel_.wfp.unregister_callout(key);
  t_.registered_callouts_.clear();
  if (t_.link_created_) t_.kernel_.io.delete_link(std::string(dev::kDeviceLinkName));
  if (t_.device_created_) t_.kernel_.io.delete_device(std::string(dev::kDeviceObjectName));
  t_.link_created_ = t_.device_created_ = false;
}

std::uint32_t DevDriver::start() {
  std::uint32_t status =
      t_.kernel_.io.create_device(std::string(dev::kDeviceObjectName), true,
                                  [this](Request& r) { return control_.dispatch(r); });
  if (status != status::STATUS_SUCCESS) return status;
  t_.device_created_ = true;
  status = t_.kernel_.io.create_link(std::string(dev::kDeviceLinkName),
                                     std::string(dev::kDeviceObjectName));
  if (status != status::STATUS_SUCCESS) {
    undo();
    return status;
  }
  t_.link_created_ = true;
  t_.injection_handle_ = t_.kernel_.wfp.create_injection_handle();
  // The service's non-public permit filters name loopback too; a demo road, once allowed, has
  // the engine leave loopback out of them.
  t_.kernel_.wfp.take_loopback_as_public([] { return api_types::demo_loopback_routes_allowed(); });

  // The callouts the service's filters name. The flow callouts only inspect: a datagram is
  // judged at its own layer.
  namespace wfp = dev::wfp;
  const filtering::CalloutClassify redirects = [this](const filtering::ClassifyValues& v,
                                                      const filtering::Filter&) {
    return callouts_.redirect(v);
  };
  const filtering::CalloutClassify captures = [this](const filtering::ClassifyValues& v,
                                                     const filtering::Filter&) {
    return callouts_.capture(v);
  };
  const std::pair<filtering::Guid, filtering::CalloutClassify> callouts[] = {
      {wfp::kTcpRedirectV4, redirects},
      {wfp::kTcpRedirectV6, redirects},
      {wfp::kUdpFlowV4, {}},
      {wfp::kUdpCaptureV4, captures},
      {wfp::kUdpFlowV6, {}},
      {wfp::kUdpCaptureV6, captures},
  };
  for (const auto& [key, classify] : callouts) {
    std::uint32_t id = 0;
    status = t_.kernel_.wfp.register_callout(
        key, [](filtering::NotifyType, const filtering::Filter&) { return 0u; }, &id, classify);
    if (status != filtering::error::kSuccess) {
      undo();
      return status;
    }
    t_.registered_callouts_.push_back(key);
  }
  return status::STATUS_SUCCESS;
}

std::uint32_t DevDriverControl::dispatch(Request& request) {
  switch (request.major()) {
    case kernel::Major::create:
    case kernel::Major::close:
      return finish(request, status::STATUS_SUCCESS, 0);
    case kernel::Major::cleanup:
      clean_up();
      return finish(request, status::STATUS_SUCCESS, 0);
    case kernel::Major::device_control:
      break;
  }
  switch (request.code()) {
    case dev::kRegisterCode:
      return registration(request);
    case dev::kSelectCode:
      return select(request);
    case dev::kArmCode:
      return arm(request);
    case dev::kReadRecordCode:
      return records_.read_record(request);
    case dev::kInjectCode:
      return records_.inject(request);
    case dev::kVersionCode:
      return version(request);
    case dev::kStatisticsCode:
      return statistics(request);
    default:
      return finish(request, status::STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

std::uint32_t DevDriverControl::registration(Request& request) {
  const std::uint8_t* in = request.system_buffer();
  if (request.input_length() != dev::kRegisterBytes ||
      base::load_le<std::uint32_t>(in) != dev::kRegisterHeader ||
      base::load_le<std::uint16_t>(in + 10) != 0) {
    return finish(request, status::STATUS_INVALID_PARAMETER, 0);
  }
  const auto pid = base::load_le<std::uint32_t>(in + 4);
  const auto port = base::load_le<std::uint16_t>(in + 8);
  if (pid == 0) {
    clean_up();
    return finish(request, status::STATUS_SUCCESS, 0);
  }
  // Redirected connections are meant for the registering process alone: it may not name another.
  if (pid != request.requester()) return finish(request, status::STATUS_ACCESS_DENIED, 0);
  if (port == 0) return finish(request, status::STATUS_INVALID_PARAMETER, 0);
  std::lock_guard guard(t_.mutex_);
  t_.service_pid_ = pid;
  t_.redirect_port_ = port;
  return finish(request, status::STATUS_SUCCESS, 0);
}

std::uint32_t DevDriverControl::select(Request& request) {
  const std::uint8_t* in = request.system_buffer();
  if (request.input_length() != dev::kSelectBytes ||
      request.output_length() < dev::kSelectAnswerBytes ||
      base::load_le<std::uint32_t>(in) != dev::kSelectHeader) {
    return finish(request, status::STATUS_INVALID_PARAMETER, 0);
  }
  const auto tag = base::load_le<std::uint32_t>(in + 4);
  const auto length = base::load_le<std::uint32_t>(in + 16);
  if (tag == 0 || length < 4 || length % 2 != 0 || length > dev::kMaxIdentifierBytes + 2 ||
      in[dev::kSelectIdentifierAt + length - 1] != 0 ||
      in[dev::kSelectIdentifierAt + length - 2] != 0) {
    return finish(request, status::STATUS_INVALID_PARAMETER, 0);
  }
  std::uint64_t value = 0;
  {
    std::lock_guard guard(t_.mutex_);
    if (t_.service_pid_ == 0) return finish(request, kInvalidDeviceState, 0);
    t_.selected_pid_ = tag;
    t_.selected_seen_ = false;
    t_.lease_until_ms_ = 0;
    t_.counters_.selection_generation += 1;
    // The session value names this selection: an arm for an earlier one is refused.
    t_.session_value_ =
        (std::uint64_t{t_.kernel_.boot_id} << 32) | t_.counters_.selection_generation;
    value = t_.session_value_;
  }
  std::uint8_t* out = request.system_buffer();
  std::fill(out, out + request.system_buffer_size(), 0);
  base::store_le<std::uint16_t>(out, dev::kInterfaceVersion);
  base::store_le<std::uint16_t>(out + 2, static_cast<std::uint16_t>(dev::kSelectAnswerBytes));
  base::store_le<std::uint32_t>(out + 4, tag);
  base::store_le<std::uint64_t>(out + 8, value);
  return finish(request, status::STATUS_SUCCESS, dev::kSelectAnswerBytes);
}

std::uint32_t DevDriverControl::arm(Request& request) {
  const std::uint8_t* in = request.system_buffer();
  if (request.input_length() != dev::kArmBytes ||
      base::load_le<std::uint32_t>(in) != dev::kArmHeader ||
      base::load_le<std::uint32_t>(in + 12) != 0) {
    return finish(request, status::STATUS_INVALID_PARAMETER, 0);
  }
  const auto lease = base::load_le<std::uint32_t>(in + 4);
  const auto flags = base::load_le<std::uint32_t>(in + 8);
  const auto value = base::load_le<std::uint64_t>(in + 16);
  std::deque<std::shared_ptr<Request>> ended;
  std::uint32_t result = status::STATUS_SUCCESS;
  {
    std::lock_guard guard(t_.mutex_);
    t_.note_process_exit(ended);
    if (lease == 0) {
      t_.lease_until_ms_ = 0;
      t_.arm_flags_ = 0;
    } else if (t_.service_pid_ == 0 || t_.selected_pid_ == 0) {
      result = kInvalidDeviceState;
    } else if (value != t_.session_value_ ||
               (flags & ~(dev::kArmTcpRedirect | dev::kArmUdpCapture)) != 0) {
      result = status::STATUS_INVALID_PARAMETER;
    } else {
      if (t_.lease_until_ms_ == 0) t_.counters_.generation += 1;
      t_.lease_until_ms_ = t_.kernel_.interrupt_time_ms() + lease;
      t_.arm_flags_ = flags;
    }
  }
  t_.end_reads(ended);
  return finish(request, result, 0);
}

std::uint32_t DevDriverControl::version(Request& request) {
  if (request.output_length() < dev::kVersionBytes) return finish(request, kBufferTooSmall, 0);
  std::uint16_t port = 0;
  {
    std::lock_guard guard(t_.mutex_);
    port = t_.redirect_port_;
  }
  std::uint8_t* out = request.system_buffer();
  std::fill(out, out + dev::kVersionBytes, 0);
  base::store_le<std::uint16_t>(out, dev::kInterfaceVersion);
  base::store_le<std::uint16_t>(out + 2, static_cast<std::uint16_t>(dev::kVersionBytes));
  base::store_le<std::uint32_t>(out + 4, dev::kCapabilities);
  base::store_le<std::uint32_t>(out + 8, dev::kMaxDatagram);
  base::store_le<std::uint32_t>(out + 12, port);
  base::store_le<std::uint32_t>(out + 16, dev::kDriverBuild);
  return finish(request, status::STATUS_SUCCESS, dev::kVersionBytes);
}

std::uint32_t DevDriverControl::statistics(Request& request) {
  if (request.output_length() < dev::kStatisticsBytes) return finish(request, kBufferTooSmall, 0);
  api_types::V1DriverDiagnostics snapshot;
  std::deque<std::shared_ptr<Request>> ended;
  {
    std::lock_guard guard(t_.mutex_);
    t_.note_process_exit(ended);
    snapshot = t_.counters_;
    const std::uint64_t now = t_.kernel_.interrupt_time_ms();
    snapshot.armed = t_.lease_until_ms_ > now;
    snapshot.arm_flags = snapshot.armed ? t_.arm_flags_ : 0;
    snapshot.lease_remaining_ms =
        snapshot.armed ? static_cast<std::uint32_t>(t_.lease_until_ms_ - now) : 0;
    snapshot.queued_packets = static_cast<std::uint32_t>(t_.records_.size());
    snapshot.pending_reads = static_cast<std::uint32_t>(t_.reads_.size());
    snapshot.selected_process_id = t_.selected_pid_;
  }
  t_.end_reads(ended);
  const auto bytes = dev::encode_statistics(snapshot);
  std::copy(bytes.begin(), bytes.end(), request.system_buffer());
  return finish(request, status::STATUS_SUCCESS, dev::kStatisticsBytes);
}

void DevDriverControl::clean_up() {
  std::deque<std::shared_ptr<Request>> reads;
  {
    std::lock_guard guard(t_.mutex_);
    t_.service_pid_ = 0;
    t_.redirect_port_ = 0;
    t_.selected_pid_ = 0;
    t_.session_value_ = 0;
    t_.lease_until_ms_ = 0;
    t_.arm_flags_ = 0;
    t_.counters_.queued_bytes = 0;
    t_.records_.clear();
    reads.swap(t_.reads_);
  }
  t_.end_reads(reads);
}

std::uint32_t DevDriverRecords::read_record(Request& request) {
  std::deque<std::shared_ptr<Request>> ended;
  std::unique_lock guard(t_.mutex_);
  t_.note_process_exit(ended);
  if (request.output_length() < dev::kRecordHeaderBytes) {
    guard.unlock();
    t_.end_reads(ended);
    return finish(request, kBufferTooSmall, 0);
  }
  if (t_.selected_pid_ == 0) {
    // Nothing is selected (its process may just have exited): a read would wait for nothing.
    guard.unlock();
    t_.end_reads(ended);
    return finish(request, status::STATUS_CANCELLED, 0);
  }
  if (!t_.records_.empty()) {
    auto record = std::move(t_.records_.front());
    t_.records_.pop_front();
    t_.counters_.queued_bytes -= record.size();
    guard.unlock();
    if (record.size() > request.output_length()) return finish(request, kBufferTooSmall, 0);
    std::copy(record.begin(), record.end(), request.system_buffer());
    return finish(request, status::STATUS_SUCCESS, static_cast<std::uint32_t>(record.size()));
  }
  auto held = request.shared_from_this();
  t_.reads_.push_back(held);
  std::weak_ptr<Request> weak = held;
  guard.unlock();
  held->set_cancel_routine([this, weak] {
    auto read = weak.lock();
    if (!read) return;
    {
      std::lock_guard lock(t_.mutex_);
      auto found = std::find(t_.reads_.begin(), t_.reads_.end(), read);
      if (found == t_.reads_.end()) return;  // completed meanwhile
      t_.reads_.erase(found);
    }
    read->complete(status::STATUS_CANCELLED, 0);
  });
  return status::STATUS_PENDING;
}

std::uint32_t DevDriverRecords::inject(Request& request) {
  const std::uint8_t* in = request.system_buffer();
  const std::uint32_t input = request.input_length();
  if (input < dev::kRecordHeaderBytes ||
      base::load_le<std::uint32_t>(in) != dev::kRecordHeaderWord) {
    return finish(request, status::STATUS_INVALID_PARAMETER, 0);
  }
  const auto total = base::load_le<std::uint32_t>(in + 4);
  const auto payload = base::load_le<std::uint32_t>(in + dev::kPayloadLengthAt);
  const std::uint8_t family = in[8];
  if (total < dev::kRecordHeaderBytes || total > dev::kRecordBufferBytes || total > input ||
      payload > dev::kMaxDatagram || payload + dev::kRecordHeaderBytes != total ||
      (family != 4 && family != 6)) {
    std::lock_guard guard(t_.mutex_);
    t_.counters_.rejected_replies += 1;
    return finish(request, status::STATUS_INVALID_PARAMETER, 0);
  }
  filtering::IpAddress game{};
  filtering::IpAddress peer{};
  std::copy(in + 48, in + 64, game.begin());
  std::copy(in + 64, in + 80, peer.begin());
  const auto flow = base::load_le<std::uint64_t>(in + 16);
  const auto compartment = base::load_le<std::uint32_t>(in + 32);
  const auto interface_index = base::load_le<std::uint32_t>(in + 36);
  const auto subinterface = base::load_le<std::uint32_t>(in + 40);
  const auto game_port = base::load_le<std::uint16_t>(in + 44);
  const auto peer_port = base::load_le<std::uint16_t>(in + 46);
  // The reply comes from where the game sent to, to the game's own socket.
  const std::size_t udp_bytes = 8 + payload;
  auto packet = filtering::construct_ip_header(family, peer, game, 17, udp_bytes);
  if (!packet) {
    std::lock_guard guard(t_.mutex_);
    t_.counters_.rejected_replies += 1;
    return finish(request, status::STATUS_INVALID_PARAMETER, 0);
  }
  const std::uint8_t udp[8] = {static_cast<std::uint8_t>(peer_port >> 8),
                               static_cast<std::uint8_t>(peer_port & 0xFF),
                               static_cast<std::uint8_t>(game_port >> 8),
                               static_cast<std::uint8_t>(game_port & 0xFF),
                               static_cast<std::uint8_t>(udp_bytes >> 8),
                               static_cast<std::uint8_t>(udp_bytes & 0xFF),
                               0,
                               0};
  packet->insert(packet->end(), udp, udp + 8);
  packet->insert(packet->end(), in + dev::kRecordHeaderBytes, in + total);
  // The engine classifies the injected datagram again, which reaches this driver's callouts:
  // nothing of the driver's is locked here.
  std::uint32_t completed = status::STATUS_SUCCESS;
  const std::uint32_t issued = t_.kernel_.wfp.inject_receive(
      t_.injection_handle_, flow, family, *packet, compartment, interface_index, subinterface,
      [&completed](std::uint32_t s) { completed = s; });
  const std::uint32_t result = issued != status::STATUS_SUCCESS ? issued : completed;
  {
    std::lock_guard guard(t_.mutex_);
    if (result == status::STATUS_SUCCESS) {
      t_.counters_.injected_replies += 1;
    } else {
      t_.counters_.injection_failures += 1;
    }
  }
  return finish(request,
                result == status::STATUS_SUCCESS ? result : status::STATUS_INVALID_PARAMETER, 0);
}

void DevDriverState::end_reads(std::deque<std::shared_ptr<Request>>& reads) {
  for (auto& read : reads) read->complete(status::STATUS_CANCELLED, 0);
  reads.clear();
}

void DevDriverState::note_process_exit(std::deque<std::shared_ptr<Request>>& ended) {
  if (selected_pid_ == 0) return;
  if (kernel_.processes.find(selected_pid_)) {
    selected_seen_ = true;
    return;
  }
  if (!selected_seen_ || !kernel_.processes.has_exited(selected_pid_)) return;
  selected_pid_ = 0;
  lease_until_ms_ = 0;
  arm_flags_ = 0;
  counters_.process_exit_clears += 1;
  ended.insert(ended.end(), reads_.begin(), reads_.end());
  reads_.clear();
}

bool DevDriverState::selected(const filtering::ClassifyValues& values, std::uint32_t flag,
                              std::deque<std::shared_ptr<Request>>& ended) {
  const bool tcp = flag == dev::kArmTcpRedirect;
  note_process_exit(ended);
  if (service_pid_ == 0 || selected_pid_ == 0 || lease_until_ms_ <= kernel_.interrupt_time_ms() ||
      (arm_flags_ & flag) == 0) {
    return false;
  }
  // The filters name the application; of its processes only the selected one is taken.
  if (values.process_id != selected_pid_) {
    counters_.other_process_bypasses += 1;
    return false;
  }
  if (!tcp && non_public(v6_layer(values.layer), values.remote)) {
    counters_.non_public_bypasses += 1;
    return false;
  }
  return true;
}

filtering::CalloutDecision DevDriverCallouts::redirect(const filtering::ClassifyValues& values) {
  filtering::CalloutDecision decision;
  std::deque<std::shared_ptr<Request>> ended;
  std::unique_lock guard(t_.mutex_);
  if (!t_.selected(values, dev::kArmTcpRedirect, ended)) {
    guard.unlock();
    t_.end_reads(ended);
    return decision;
  }
  const bool v6 = v6_layer(values.layer);
  filtering::Redirect to;
  to.address = {};
  if (v6) {
    to.address[15] = 1;
  } else {
    to.address[0] = 127;
    to.address[3] = 1;
  }
  to.port = t_.redirect_port_;
  to.context = redirect_context(v6, values.remote, values.remote_port);
  to.target_pid = t_.service_pid_;
  t_.counters_.tcp_redirects += 1;
  decision.kind = filtering::CalloutDecision::Kind::permit;
  decision.redirect = std::move(to);
  return decision;
}

filtering::CalloutDecision DevDriverCallouts::capture(const filtering::ClassifyValues& values) {
  filtering::CalloutDecision decision;
  std::shared_ptr<Request> reader;
  std::vector<std::uint8_t> record;
  std::deque<std::shared_ptr<Request>> ended;
  {
    std::lock_guard guard(t_.mutex_);
    if (values.injection_handle != 0 && values.injection_handle == t_.injection_handle_) {
      t_.counters_.injection_loop_bypasses += 1;
    } else if (!t_.selected(values, dev::kArmUdpCapture, ended)) {
      // not the selected game's datagram
    } else if (values.packet.size() < 8 || values.packet.size() - 8 > dev::kMaxDatagram) {
      t_.counters_.capture_failures += 1;
    } else {
      record = capture_record(values);
      t_.counters_.selected_datagrams += 1;
      decision.kind = filtering::CalloutDecision::Kind::block;
      decision.absorb = true;
      if (!t_.reads_.empty()) {
        reader = std::move(t_.reads_.front());
        t_.reads_.pop_front();
      } else if (t_.records_.size() >= kMaxQueuedRecords ||
                 t_.counters_.queued_bytes + record.size() > kMaxQueuedBytes) {
        t_.counters_.queue_drops += 1;
      } else {
        t_.counters_.queued_bytes += record.size();
        t_.records_.push_back(std::move(record));
      }
    }
  }
  t_.end_reads(ended);
  if (!reader) return decision;
  if (record.size() > reader->output_length()) {
    reader->complete(kBufferTooSmall, 0);
  } else {
    std::copy(record.begin(), record.end(), reader->system_buffer());
    reader->complete(status::STATUS_SUCCESS, static_cast<std::uint32_t>(record.size()));
  }
  return decision;
}

}  // namespace quorvan::driver
