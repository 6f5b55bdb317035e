#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kx {

// One HTTP request as the page's server reads it; only the headers it uses are kept.
struct HttpRequest {
    std::uint64_t connection = 0; // for Reply or Accept
    std::string method; // "GET", "POST", ...
    std::string target; // path and query as sent
    std::string host;
    std::string origin;
    std::string cookie;
    std::string acceptLanguage;
    std::string contentType;
    std::string body; // at most CHttpServer::kMaxBodyBytes
    std::string peer; // the peer's address, "a.b.c.d"
    bool upgrade = false; // a WebSocket upgrade: answer with Accept or a refusal
};

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Bytes of a WebSocket message that stay where they are until written: owner keeps them alive.
struct SharedBytes {
    std::shared_ptr<const void> owner;
    const void* data = nullptr;
    std::size_t size = 0;
};

// What the server hears, told on the owner thread (the one that built the server).
class CHttpHandler {
public:
    CHttpHandler() = default;
    virtual ~CHttpHandler() = default;
    CHttpHandler(const CHttpHandler&) = delete;
    CHttpHandler& operator=(const CHttpHandler&) = delete;

    // A request; the connection waits for Reply (or, for an upgrade, Accept) with its id.
    virtual void Request(const HttpRequest& request) = 0;
    // A text message on an accepted WebSocket (at most kMaxMessageBytes).
    virtual void SocketMessage(std::uint64_t socket, std::string text) = 0;
    // An accepted WebSocket ended (closed by either side, silent, or the handshake failed). Told
    // once for every Accept, never after Stop.
    virtual void SocketClosed(std::uint64_t socket) = 0;
};

// The page's HTTP and WebSocket server: the one place that knows the library (Boost.Beast). One
// network thread reads and writes; every request and message is handed to the handler on the owner
// thread through a queue, and the owner's replies go back through the network thread's own queue.
// Everything read is bounded before it is kept: request head 8 KiB, body 16 KiB, WebSocket message
// 4 KiB, 512 connections; a WebSocket that does not answer a ping within pingSeconds is ended.
// Owner thread only.
class CHttpServer {
public:
    static constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
    static constexpr std::size_t kMaxBodyBytes = 16 * 1024;
    static constexpr std::size_t kMaxMessageBytes = 4 * 1024;
    static constexpr std::size_t kMaxConnections = 512;
    // Bytes queued for one WebSocket beyond which it is ended (a page that does not read).
    static constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

    explicit CHttpServer(CHttpHandler& handler);
    // Stops.
    ~CHttpServer();
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    // Listens on address:port (port 0: any free port) and starts the network thread. false with
    // problem (the system's words) when it cannot listen.
    bool Start(const std::string& address, std::uint16_t port, int pingSeconds, std::string& problem);
    // Ends every connection and the network thread; nothing is told after it returns.
    void Stop();
    bool IsRunning() const;
    std::uint16_t Port() const;

    // Answers a request (the connection then reads its next request, or closes).
    void Reply(std::uint64_t connection, HttpResponse response);
    // Takes an upgrade request: the connection becomes a WebSocket with the same id.
    void Accept(std::uint64_t connection);
    // Queue a message on an accepted WebSocket, in order.
    void SendText(std::uint64_t socket, std::string text);
    void SendBinary(std::uint64_t socket, SharedBytes bytes);
    // Ends a connection (a WebSocket with a normal close).
    void Close(std::uint64_t connection);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kx
