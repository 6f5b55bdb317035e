#pragma once

#include "relay/AnswerRecord.h"
#include "tools/ClientArguments.h"

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

// Result of one question put to a station.
struct ClientAnswer {
    ClientStatus status = ClientStatus::Ok;
    std::string error; // one line when status is not Ok
    AnswerRecord record {}; // valid when status is Ok
};

// The framed request as it goes on the wire: 4-byte little-endian length, the 48-byte header
// (Reserved zero, DataLength = payload size), then the payload. tagGbk is cut to 31 bytes on a
// character boundary. Any thread.
std::vector<std::uint8_t> BuildRequestFrame(
    std::uint32_t id, std::string_view tagGbk, std::uint32_t type, std::span<const std::uint8_t> payload);

// Connects to host:port (numeric IPv4), sends frame and waits for the 4 + 292 byte answer, which
// must echo the frame's Id and Tag (kxfaq::AskFramed). Everything together takes at most timeoutMs;
// a refused or timed-out connect is CannotConnect. Blocking; any thread. Opens and closes its own
// socket.
ClientAnswer AskQuestion(
    const std::string& host, std::uint16_t port, std::span<const std::uint8_t> frame, int timeoutMs);

// The whole command-line tool: parses argv, reads the images, builds and sends (or writes) the
// request, prints the answer as UTF-8 on out and errors as one line on err. Returns the exit code.
int RunFaqClient(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

} // namespace kx
