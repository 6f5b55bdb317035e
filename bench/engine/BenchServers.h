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
// answer_errors=<n>" (allocations counted after start-up; errors: answers not written). Meanwhile
// each line that comes on stdin is answered with "allocations=<n>", the process's allocations so
// far, so that a caller can count those of a window. Process exit code.
int RunEngineServer(std::uint16_t port);

// A minimal single-threaded epoll server: accept, read one whole message into a block of its own
// (as a station must hold it), answer, close. Same output.
int RunBaselineServer(std::uint16_t port);

} // namespace kx::bench
