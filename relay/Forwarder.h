#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <vector>

namespace kx {

// Why a forwarded request came back without an answer.
enum class ForwardFailure {
    Unreachable, // the connection could not be made (refused, failed, or not made within its time)
    Closed, // the target closed or reset the connection before its answer was whole
    TimedOut, // no whole answer within the answer time-out
    BadAnswer, // the target sent something other than one 292-byte answer record (the run gives this
               // reason too for a record that is no valid answer to the question: relay/AnswerValidity)
    Busy, // never sent: as many requests as allowed are out with the target already
};

// Receives the outcome of each request the forwarder took. Called on the forwarder thread, which
// holds no lock of the forwarder's meanwhile; a call may take a while (it delays later outcomes,
// not the threads that submit). Exactly one call per request taken, unless it was cancelled or the
// forwarder ended first.
class CForwardHandler {
public:
    CForwardHandler() = default;
    virtual ~CForwardHandler() = default;
    CForwardHandler(const CForwardHandler&) = delete;
    CForwardHandler& operator=(const CForwardHandler&) = delete;

    // answer: the record's 292 bytes as the target sent them (without the length word).
    virtual void OnForwardAnswered(std::uint64_t ticket, std::uintptr_t context, const std::uint8_t* answer) = 0;
    virtual void OnForwardFailed(std::uint64_t ticket, std::uintptr_t context, ForwardFailure why) = 0;
};

// Passes framed requests to one target station and brings back its framed answer: one connection per
// request, made without blocking, on a thread of its own ("kx-forward") that waits on all of them at
// once. Every read is bounded by the 296 bytes of one answer frame; a length word other than 292, or a
// byte beyond the frame, fails the request. Nothing here blocks the threads that submit.
class CForwarder {
public:
    struct Settings {
        sockaddr_in target {};
        unsigned connectTimeoutMs = 3000;
        unsigned answerTimeoutMs = 60000; // from the submit to the answer's last byte
        std::size_t maxInFlight = 512; // requests out with the target at once
    };

    // Starts the forwarder thread; Valid() says whether it runs. handler outlives the forwarder.
    // Any thread.
    CForwarder(const Settings& settings, CForwardHandler& handler);
    // Closes every connection still open without reporting it and joins the thread. Any thread but
    // the forwarder's own.
    ~CForwarder();
    CForwarder(const CForwarder&) = delete;
    CForwarder& operator=(const CForwarder&) = delete;

    bool Valid() const;

    // Takes one request: frame is the whole frame (length word and body) as it goes on the wire.
    // ticket (not 0, unique while it is out) and context come back with its outcome. false when it
    // was not taken (not running, no room, no memory): no outcome will be reported then. Any thread.
    bool Submit(std::uint64_t ticket, std::uintptr_t context, std::vector<std::uint8_t> frame);
    // The asker left: closes the request's connection; no outcome is reported after the forwarder
    // thread has seen this (one being reported meanwhile still is). Unknown tickets are ignored.
    // Any thread.
    void Cancel(std::uint64_t ticket);

    // Requests taken and not yet ended. Any thread.
    std::size_t InFlight() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kx
