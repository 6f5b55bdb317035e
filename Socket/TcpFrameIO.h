#pragma once

#include <cstdint>

namespace kx {

// Results of TCPWrite/TCPRead besides a byte count >= 0 (0 also means the peer closed).
constexpr int kTcpFailed = -1; // bad arguments or another socket error
constexpr int kTcpTimedOut = -5; // the time-out passed (error ETIMEDOUT)
constexpr int kTcpBroken = -6; // reset, aborted or shut down connection
constexpr int kTcpBadLength = -8; // peek mode: the next length is 0 or negative
// A length word equal to this is skipped by peek mode.
constexpr std::uint32_t kTcpMarkerWord = 0xC521974Fu;

// Sends one frame (4-byte little-endian length + body) in pieces of at most 512 bytes, waiting with
// poll up to `timeoutMs` in all (0: no limit). Works on blocking and non-blocking sockets and leaves
// the socket's options as they were; never raises SIGPIPE. Result: body bytes sent or a code above;
// `error` gets the errno of the failing call or 0. Any thread, one call per socket at a time.
int TCPWrite(int socket, const void* data, int length, unsigned timeoutMs, int* error);

// With a buffer and length > 0: receives one frame of `length` body bytes into `buffer` and returns
// the body bytes stored (the length prefix may arrive split over several receives; it is not
// compared with `length`). Otherwise peeks at the next frame's length (skipping marker words), which
// stays in the stream. Same codes, waiting and contract as TCPWrite.
int TCPRead(int socket, void* buffer, int length, unsigned timeoutMs, int* error);

} // namespace kx
