#pragma once

#include <cstdint>

namespace kx::bench {

// Body of the answer every server writes for each complete request (296 bytes on the wire).
constexpr std::uint32_t kAnswerSize = 292;

// The answer text of the engine server ("OK:" included).
constexpr const char* kServeAnswer = "OK:bench";

// Runs the headless station (kx_faq_mock's CMockStation: engine, server run, answer rules and
// builder) on 127.0.0.1:port, answering every question at once with kServeAnswer (Id and Tag
// echoed), until SIGTERM. Prints "ready" once serving, then at the end "allocations=<n>
// answer_errors=<n>" (allocations counted after start-up; errors: answers not written). Process exit code.
int RunEngineServer(std::uint16_t port);

// A minimal single-threaded epoll server: accept, read one frame, answer, close. Same output.
int RunBaselineServer(std::uint16_t port);

// Memory allocations of the process so far (malloc family, which operator new uses too); -1 when
// the build cannot count them (sanitizers bring their own allocator).
long AllocationCount();

} // namespace kx::bench
