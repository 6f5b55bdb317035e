#pragma once

#include "relay/Forwarder.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kx {

// One step of a question that the server run passed to the splitting target, for whoever keeps a
// record of where questions went (the answer journal). Every notice of one question carries the same
// ticket; a question has one Forwarded notice, then exactly one of the others.
struct ForwardNotice {
    enum class Kind {
        Forwarded, // it went to the target instead of this station's list
        Answered, // the target's answer was relayed to the client (delivered says whether it got out)
        FellBack, // the target failed (failure says how): it is now in this station's list
        ClientLeft, // the client closed its connection while the target had it
        Stopped, // the server stopped while the target had it
    };

    Kind kind = Kind::Forwarded;
    std::uint64_t ticket = 0; // unique within the run
    std::int64_t arrivedMs = 0; // when the request was complete here; ms since the epoch, UTC
    std::int64_t atMs = 0; // when this step happened; same clock
    std::string client; // "address:port" of the client
    std::int32_t socket = 0; // the connection's socket, as the event log names it
    std::uint32_t clientId = 0; // the request's Id
    std::string tag; // the request's Tag, UTF-8
    std::uint32_t type = 0; // the request type as sent
    std::uint32_t dataLength = 0; // image container bytes
    std::int32_t frames = 0; // the container's frame count (0 when it is not a container)
    std::string target; // the target as set: "host:port"
    std::string targetAddress; // what it resolved to: "a.b.c.d:port"
    ForwardFailure failure = ForwardFailure::Unreachable; // FellBack only
    bool delivered = false; // Answered only
    int outWithTarget = 0; // questions with the target after this step
};

// Called on the run's threads (receive, forwarder, server); it must only queue or post.
using ForwardListener = std::function<void(const ForwardNotice&)>;

} // namespace kx
