#pragma once

// The records a program started with the preload library exchanges with the filtering
// engine's classify door: one connect or datagram query, one verdict, over a local stream socket
// at <machine root>/engine/classify; the route service's socket events and redirect record
// queries on the same door; and the envelope in which the engine hands a program's
// socket a datagram injected into its receive path. Header only, with no library behind it: the
// preload library is built on its own and includes just this.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvan::platform::classify_wire {

inline constexpr const char* kFolder = "engine";
inline constexpr const char* kLeaf = "classify";

// Query, 48 bytes: "QCQ1"; family (4 or 6) at 4; protocol at 5; local port (u16 LE) at 6;
// local address at 8; remote port (u16 LE) at 24; two zero bytes; remote address at 28; four
// zero bytes. An IPv4 address fills the first 4 bytes of its 16 in network order.
inline constexpr std::size_t kQueryBytes = 48;
inline constexpr std::array<std::uint8_t, 4> kQueryTag{'Q', 'C', 'Q', '1'};
// Datagram query: "QDQ1" and the connect query's fields for the UDP socket and its peer (local
// is the socket, remote the peer, whatever the direction); direction (0 sent, 1 received) at 44;
// payload length (u16 LE) at 46; then the payload.
inline constexpr std::array<std::uint8_t, 4> kDatagramTag{'Q', 'D', 'Q', '1'};
inline constexpr std::size_t kDirectionAt = 44;
inline constexpr std::size_t kPayloadLengthAt = 46;
inline constexpr std::size_t kMaxPayload = 65507;
// Release query: "QCX1" and the connect query's fields for a UDP socket the program is closing
// (remote zero); answered with a permit verdict once the engine has released the socket.
inline constexpr std::array<std::uint8_t, 4> kReleaseTag{'Q', 'C', 'X', '1'};
// Verdict, 32 bytes: "QCR1"; verdict at 4; family at 5; port (u16 LE) at 6; address at 8; held
// at 24; injector port (u16 LE) at 26; the rest zero. A redirect names where to connect instead.
// A UDP verdict names the engine's injector (on the family's loopback address), the one sender
// whose envelopes the program accepts, and `held` is 1 when the engine's callouts hold the
// socket's flow (its replies then come only as envelopes).
inline constexpr std::size_t kVerdictBytes = 32;
inline constexpr std::array<std::uint8_t, 4> kVerdictTag{'Q', 'C', 'R', '1'};
inline constexpr std::size_t kHeldAt = 24;
inline constexpr std::size_t kInjectorPortAt = 26;
inline constexpr std::uint8_t kPermit = 0;
inline constexpr std::uint8_t kBlock = 1;
inline constexpr std::uint8_t kRedirect = 2;
// The datagram was taken by a callout: the sender is told it went.
inline constexpr std::uint8_t kAbsorb = 3;

// Socket event, 64 bytes: one event of the route service's own TCP sockets, which the engine
// sees as the stack would. "QSE1" and the connect query's fields (local: the socket's own
// address and port; remote: an accepted connection's peer); the event at 44; the socket's
// endpoint (u64 LE) at 48, which the engine gave at its bind; the listening endpoint (u64 LE) at
// 56 for an accept. A redirect record query names the listener as local and the accepted
// connection's peer as remote.
// Answer, 32 bytes: "QSA1"; 0 at 4 when the engine took the event, 1 when it refused it; the
// endpoint (u64 LE) at 8 (a bind's or an accept's new one); the record's length (u16 LE) at 16,
// then the record (a redirect record query only). A connection whose socket event the engine
// took may carry the asker's next one: the engine keeps it open (within a bound of its own) for
// the next query, and closes it after any other query or a refused event.
inline constexpr std::array<std::uint8_t, 4> kSocketEventTag{'Q', 'S', 'E', '1'};
inline constexpr std::array<std::uint8_t, 4> kSocketAnswerTag{'Q', 'S', 'A', '1'};
inline constexpr std::size_t kSocketEventBytes = 64;
inline constexpr std::size_t kSocketAnswerBytes = 32;
inline constexpr std::size_t kEventAt = 44;
inline constexpr std::size_t kEndpointAt = 48;
inline constexpr std::size_t kParentAt = 56;
inline constexpr std::size_t kAnswerEndpointAt = 8;
inline constexpr std::size_t kRecordLengthAt = 16;
inline constexpr std::size_t kMaxRecord = 4096;
inline constexpr std::uint8_t kEventBind = 1;
inline constexpr std::uint8_t kEventListen = 2;
inline constexpr std::uint8_t kEventAccept = 3;
inline constexpr std::uint8_t kEventClose = 4;
inline constexpr std::uint8_t kEventRedirectRecord = 5;
// A connect of a bound socket of the asker's own (`endpoint`) to `remote`, authorized at the
// connect layers under that endpoint.
inline constexpr std::uint8_t kEventConnect = 6;

// Redirect-context query: "QXQ1" and the connect query's fields of an accepted connection as the
// accepting process sees it (local: its peer, the redirected socket; remote: its own listener).
// Answer, 12 bytes and the context: "QXR1"; the Win32 error (u32 LE) at 4, 0 when found; the
// context's length (u16 LE, at most 64) at 8; the context from 12.
inline constexpr std::array<std::uint8_t, 4> kRedirectQueryTag{'Q', 'X', 'Q', '1'};
inline constexpr std::array<std::uint8_t, 4> kRedirectAnswerTag{'Q', 'X', 'R', '1'};
inline constexpr std::size_t kRedirectAnswerBytes = 12;
inline constexpr std::size_t kMaxRedirectContext = 64;

// Envelope, a datagram from the injector to the program's socket: "QDI1"; family at 4; source
// port (u16 LE) at 6; source address at 8; the datagram's payload from 24.
inline constexpr std::array<std::uint8_t, 4> kEnvelopeTag{'Q', 'D', 'I', '1'};
inline constexpr std::size_t kEnvelopeBytes = 24;

}  // namespace quorvan::platform::classify_wire
