#pragma once

// The development driver's device contract: its names, device-control codes and buffer layouts,
// as its client in the route service and the driver model both read them. All integers are
// little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api_types/status/service_diagnostics.hpp"
#include "platform/model/filter_engine.hpp"

namespace quorvan::driver::dev {

inline constexpr std::string_view kDeviceName = "\\\\.\\QuorvanWfpV1Dev";
inline constexpr std::string_view kDeviceObjectName = "\\Device\\QuorvanWfpV1Dev";
inline constexpr std::string_view kDeviceLinkName = "\\DosDevices\\QuorvanWfpV1Dev";

inline constexpr std::uint32_t kRegisterCode = 0x12A004;
inline constexpr std::uint32_t kArmCode = 0x12A010;
inline constexpr std::uint32_t kInjectCode = 0x12A020;
inline constexpr std::uint32_t kSelectCode = 0x12A024;
inline constexpr std::uint32_t kReadRecordCode = 0x126014;
inline constexpr std::uint32_t kVersionCode = 0x126018;
inline constexpr std::uint32_t kStatisticsCode = 0x12601C;

// Register: u32 0x000C0001, u32 process id (0 unregisters), u16 redirect port, u16 zero.
inline constexpr std::uint32_t kRegisterHeader = 0x000C0001;
inline constexpr std::size_t kRegisterBytes = 12;
// Arm: u32 0x00180004, u32 lease in ms (0 disarms), u32 arm flags, u32 zero, u64 session value.
inline constexpr std::uint32_t kArmHeader = 0x00180004;
inline constexpr std::size_t kArmBytes = 24;
// Arm flags: which of the selected process's traffic the driver takes.
inline constexpr std::uint32_t kArmTcpRedirect = 0x1;
inline constexpr std::uint32_t kArmUdpCapture = 0x2;
// Select: u32 0x04180004, u32 request tag (the process id), u64 caller value (its creation
// time), u32 identifier length in bytes with its terminating NUL unit, then at 24 the
// application identifier (UTF-16) and its NUL unit, zero-padded to 1048 bytes. The answer: u16
// 4, u16 24, u32 the request tag, u64 the session value (non-zero).
inline constexpr std::uint32_t kSelectHeader = 0x04180004;
inline constexpr std::size_t kSelectBytes = 1048;
inline constexpr std::size_t kSelectIdentifierAt = 24;
inline constexpr std::size_t kMaxIdentifierBytes = 1022;  // before the NUL unit
inline constexpr std::size_t kSelectAnswerBytes = 24;

// Version answer: u16 4, u16 20, u32 capabilities, u32 largest datagram, u32 redirect port, u32
// the driver's build (non-zero).
inline constexpr std::uint16_t kInterfaceVersion = 4;
inline constexpr std::size_t kVersionBytes = 20;
inline constexpr std::uint32_t kCapabilities = 0x3F;
inline constexpr std::uint32_t kMaxDatagram = 65507;
inline constexpr std::uint32_t kDriverBuild = 1;

// Statistics answer: u16 4, u16 168, then the fields of `encode_statistics`.
inline constexpr std::size_t kStatisticsBytes = 168;

// A captured datagram record and a reply injection record: an 84-byte header then the payload.
// 0 u16 4; 2 u16 84; 4 u32 total length; 8 u8 family (4 or 6); 12 u32 the sender's process id;
// 16 u64 flow handle; 24 u64 endpoint; 32 u32 compartment; 36 u32 interface; 40 u32
// subinterface; 44 u16 the game's port; 46 u16 the destination port; 48 the game's address (16
// bytes); 64 the destination address (16 bytes); 80 u32 payload length. An injection record
// carries bytes 8..79 of the capture it answers unchanged.
inline constexpr std::uint32_t kRecordHeaderWord = 0x00540004;
inline constexpr std::size_t kRecordHeaderBytes = 84;
inline constexpr std::size_t kRecordBufferBytes = 65592;
inline constexpr std::size_t kIdentityAt = 8;
inline constexpr std::size_t kIdentityBytes = 72;
inline constexpr std::size_t kPayloadLengthAt = 80;

// The redirect context of a redirected connection: "QVGP", u16 1, u16 52, an IPv4 socket address
// at 8 (family 2, port in network order, address) and an IPv6 one at 24 (family 23, port in
// network order, flow information, address).
inline constexpr std::size_t kRedirectContextBytes = 52;
inline constexpr std::array<std::uint8_t, 4> kRedirectTag{'Q', 'V', 'G', 'P'};

// The development filtering objects: the service adds them for the selected application in a
// dynamic session of its own, so they vanish with it; the driver registers the callouts by
// these keys and classifies only what the filters hand it.
namespace wfp {
using platform::filtering::Guid;
inline constexpr Guid kProvider{
    0x15D4D44D, 0x9BFB, 0x4F24, {0x99, 0xF1, 0xD5, 0xE1, 0x4A, 0xC8, 0xE9, 0x20}};
inline constexpr Guid kSublayer{
    0x777AC48F, 0x02E6, 0x49FA, {0xBF, 0x33, 0xAE, 0x32, 0x07, 0xCB, 0xAD, 0x32}};
inline constexpr std::uint16_t kSublayerWeight = 0x8000;
inline constexpr Guid kTcpRedirectV4{
    0x9A818862, 0x994C, 0x474F, {0xBD, 0xC5, 0x98, 0x6E, 0x40, 0xA3, 0x9F, 0x67}};
inline constexpr Guid kTcpRedirectV6{
    0x78AF3FA1, 0x928E, 0x41BD, {0xA2, 0x66, 0x90, 0x24, 0x51, 0xE0, 0x6E, 0x8B}};
inline constexpr Guid kUdpFlowV4{
    0x6F078B2E, 0x3188, 0x49F0, {0xAB, 0x3F, 0x86, 0x32, 0x2B, 0x20, 0xC0, 0x4E}};
inline constexpr Guid kUdpCaptureV4{
    0xF570723C, 0x3645, 0x4596, {0x9C, 0xC1, 0x66, 0xB4, 0xB8, 0x98, 0x39, 0xF6}};
inline constexpr Guid kUdpFlowV6{
    0x770A4490, 0xD549, 0x49AB, {0xA5, 0x57, 0xDB, 0xA8, 0x29, 0x2E, 0xF4, 0xA4}};
inline constexpr Guid kUdpCaptureV6{
    0x3501DD7A, 0xEEF6, 0x4BFD, {0x9A, 0x9A, 0x99, 0x7D, 0xA2, 0x8D, 0x42, 0xA9}};

struct Objects {
  platform::filtering::Provider provider;
  platform::filtering::Sublayer sublayer;
  std::vector<platform::filtering::Callout> callouts;  // in the order they are added
  std::vector<platform::filtering::Filter> filters;    // likewise; equal weights, so in this order
};
// The objects for the application whose WFP application id is `app_id`: the selected
// application's TCP connects to non-public destinations are permitted as they are, its other
// TCP connects go to the redirect callouts, its UDP flows to the flow callouts (inspection), and
// every outbound UDP datagram to the capture callouts.
Objects objects_for(const std::vector<std::uint8_t>& app_id);
}  // namespace wfp

// The statistics record of a V1 driver diagnostics value, and back (none unless it is 168 bytes
// with version 4 and size 168).
std::vector<std::uint8_t> encode_statistics(const api_types::V1DriverDiagnostics& statistics);
std::optional<api_types::V1DriverDiagnostics> decode_statistics(
    std::span<const std::uint8_t> bytes);

}  // namespace quorvan::driver::dev
