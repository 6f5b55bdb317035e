#pragma once

#include <cstdint>

namespace kx::bench {

// Body of the answer every server writes for each complete request (296 bytes on the wire).
constexpr std::uint32_t kAnswerSize = 292;

// The answer text of the engine server ("OK:" included).
constexpr const char* kServeAnswer = "OK:bench";

// Runs the engine on 127.0.0.1:port with one reader thread that answers every complete request at
// once with TCPWrite (the relay's answer record: Id and Tag echoed, kServeAnswer), until SIGTERM. Prints "ready" once
// serving, then at the end "allocations=<n> answer_errors=<n>" (allocations counted after start-up). Process exit code.
int RunEngineServer(std::uint16_t port);

// A minimal single-threaded epoll server: accept, read one frame, answer, close. Same output.
int RunBaselineServer(std::uint16_t port);

// Memory allocations of the process so far (malloc family, which operator new uses too); -1 when
// the build cannot count them (sanitizers bring their own allocator).
long AllocationCount();

} // namespace kx::bench
