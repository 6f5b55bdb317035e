/*
 * Serves HTTP and WebSocket connections on one network thread and hands each request and each
 * incoming WebSocket text message to a CHttpHandler on the owner thread through COwnerQueue.
 * Connections live in a table keyed by an id from an increasing counter. The owner answers by id
 * with Reply, Accept, SendText, SendBinary or Close, and OnConnection posts each call back to the
 * network thread, where it is dropped if the id is gone. A request waits for one Reply, or for
 * Accept when it asked for an upgrade. After Accept the connection becomes a WebSocket whose
 * bounded outbox is written one message at a time. Start must come before the other calls, and all
 * owner-side calls, Stop included, must come from the owner thread.
 */
#include "web/HttpServer.h"

#include "platform/ThreadCheck.h"
#include "platform/ThreadSignalStack.h"
#include "web/OwnerQueue.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>

namespace kx {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// kRequestTime bounds reading one request, kWriteTime bounds writing one HTTP response, and
// kHandshakeTime bounds the WebSocket handshake after Accept.
constexpr auto kRequestTime = std::chrono::seconds(30); // a whole request head and body
constexpr auto kWriteTime = std::chrono::seconds(30);
constexpr auto kHandshakeTime = std::chrono::seconds(10);
// WebSocket messages handed to the owner and not yet taken, beyond which a page is flooding.
constexpr int kMaxMessagesInFlight = 64;

std::string HeaderText(const http::request<http::string_body>& request, http::field field)
{
    // An absent header and an empty one both give an empty string, so the handler cannot tell them
    // apart.
    const auto found = request.find(field);
    return found == request.end() ? std::string() : std::string(found->value());
}

} // namespace

class CHttpConnection;

// The server's state, shared by the owner's side and the connections.
struct CHttpServerCore {
    explicit CHttpServerCore(CHttpHandler& handler)
        : handler(handler)
    {
    }

    CHttpHandler& handler;
    // Start, Stop and the per-connection calls all assert this owner, so they must all run on one
    // thread.
    CThreadOwner owner {"the web server's owner thread only"};
    COwnerQueue toOwner; // network thread -> owner
    // The concurrency hint of 1 matches the single network thread that runs io, which is why
    // connections and nextId need no lock.
    net::io_context io {1};
    // Empty while stopped: Start emplaces a fresh acceptor and Stop resets it.
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    std::uint16_t port = 0;
    // Read and written on the owner thread only; OnConnection checks it so that answers after Stop
    // are dropped.
    bool running = false;
    // Start sets this to twice pingSeconds, and never below 2 seconds.
    std::chrono::seconds idleTimeout {20};
    // Network thread only.
    std::unordered_map<std::uint64_t, std::shared_ptr<CHttpConnection>> connections;
    // Ids start at 1 and only grow, so a late answer meant for an ended connection cannot reach a
    // newer one.
    std::uint64_t nextId = 1;

    void AcceptNext();
    template<class F> void OnConnection(std::uint64_t id, F&& action);
};

// Impl adds nothing. Connections hold a CHttpServerCore reference, so they never need
// CHttpServer's private type.
struct CHttpServer::Impl : CHttpServerCore {
    using CHttpServerCore::CHttpServerCore;
};

// One connection, first HTTP, then perhaps a WebSocket. Network thread only.
class CHttpConnection : public std::enable_shared_from_this<CHttpConnection> {
public:
    CHttpConnection(CHttpServerCore& server, std::uint64_t id, tcp::socket socket)
        : m_server(server)
        , m_id(id)
        , m_stream(std::move(socket))
    {
        // remote_endpoint can fail if the peer has already gone; m_peer then stays empty instead
        // of throwing.
        beast::error_code ignored;
        const auto remote = m_stream.socket().remote_endpoint(ignored);
        if (!ignored)
            m_peer = remote.address().to_string();
    }

    void ReadRequest()
    {
        // A request_parser serves one message, so each request gets a fresh one. m_buffer is kept,
        // so bytes read past the previous request start the next one.
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(CHttpServer::kMaxHeaderBytes));
        m_parser->body_limit(CHttpServer::kMaxBodyBytes);
        m_stream.expires_after(kRequestTime);
        http::async_read(m_stream, m_buffer, *m_parser,
            [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnRequest(error); });
    }

    void Reply(HttpResponse reply)
    {
        // Only the first Reply to a waiting request counts; one that comes after the connection
        // ended or after an Accept is ignored.
        if (!m_waitingReply || m_ended)
            return;
        m_waitingReply = false;
        const auto& request = m_parser->get();
        auto response = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(reply.status), request.version());
        response->set(http::field::server, "kx_faq_server");
        if (!reply.contentType.empty())
            response->set(http::field::content_type, reply.contentType);
        // insert is used rather than set, so a header name given twice, such as Set-Cookie, is
        // sent twice.
        for (auto& [name, value] : reply.headers)
            response->insert(name, value);
        response->body() = std::move(reply.body);
        // An upgrade request that the owner answered with Reply instead of Accept is never kept
        // alive, so the connection ends after the write.
        response->keep_alive(request.keep_alive() && !m_upgrade);
        response->prepare_payload();
        m_stream.expires_after(kWriteTime);
        http::async_write(
            m_stream, *response, [self = shared_from_this(), response](beast::error_code error, std::size_t) {
                if (error || !response->keep_alive())
                    self->End();
                else
                    self->ReadRequest();
            });
    }

    void Accept()
    {
        // Accept counts only for a waiting upgrade request. It and Reply exclude each other
        // because both clear m_waitingReply.
        if (!m_waitingReply || !m_upgrade || m_ended)
            return;
        m_waitingReply = false;
        m_accepted = true;
        m_stream.expires_never(); // the WebSocket keeps its own times
        // m_stream is moved into the WebSocket stream and is not used again; from here on End
        // closes through m_socket.
        m_socket.emplace(std::move(m_stream));
        websocket::stream_base::timeout times {};
        times.handshake_timeout = kHandshakeTime;
        // Half the idle time without a byte sends a ping; the other half without one ends it.
        times.idle_timeout = m_server.idleTimeout;
        // With pingSeconds 10 the idle time is 20 s: a ping goes after 10 quiet seconds, and the
        // connection ends after 10 more without a byte.
        times.keep_alive_pings = true;
        m_socket->set_option(times);
        // A longer incoming message fails the read, which ends the connection in OnMessage.
        m_socket->read_message_max(CHttpServer::kMaxMessageBytes);
        // Each outgoing message goes out as a single frame.
        m_socket->auto_fragment(false);
        // The handshake answers the upgrade request that the parser still holds.
        m_socket->async_accept(m_parser->get(), [self = shared_from_this()](beast::error_code error) {
            if (error)
                return self->End();
            // Reading starts only once the socket is open, and WriteNext sends whatever the owner
            // queued between Accept and the end of the handshake.
            self->m_open = true;
            self->ReadMessage();
            self->WriteNext();
        });
    }

    void Queue(bool binary, std::string text, SharedBytes bytes)
    {
        // Messages are taken as soon as the owner has accepted, before the handshake finishes;
        // WriteNext holds them until m_open.
        if (!m_accepted || m_ended)
            return;
        Outgoing message {binary, std::move(text), std::move(bytes)};
        // m_queuedBytes counts every message still in the outbox, including the one being written,
        // and drops only when a write completes. A message that would take the total over
        // kMaxQueuedBytes is not queued.
        m_queuedBytes += message.Size();
        if (m_queuedBytes > CHttpServer::kMaxQueuedBytes)
            return End(); // a page that stopped reading must not hold the station's memory
        m_outbox.push_back(std::move(message));
        WriteNext();
    }

    void CloseNormally()
    {
        if (m_ended)
            return;
        // Before the handshake there is no WebSocket to close with a close frame, so the socket is
        // simply shut.
        if (!m_open)
            return End();
        // The close frame goes only after the outbox drains, so messages queued earlier still
        // arrive.
        m_closing = true;
        WriteNext();
    }

    // Closes the socket and forgets the connection; the owner hears of an accepted one.
    void End()
    {
        // End runs again from the handlers of the operations that the close aborts; this flag
        // makes those calls do nothing.
        if (m_ended)
            return;
        m_ended = true;
        beast::error_code ignored;
        // After Accept, m_stream has been moved from, so the socket is reached through the
        // WebSocket stream.
        if (m_socket)
            beast::get_lowest_layer(*m_socket).socket().close(ignored);
        else
            m_stream.socket().close(ignored);
        // Plain HTTP connections were never announced to the handler as sockets, so only accepted
        // ones produce SocketClosed.
        if (m_accepted) {
            CHttpHandler& handler = m_server.handler;
            m_server.toOwner.Post([&handler, id = m_id] { handler.SocketClosed(id); });
        }
        m_server.connections.erase(m_id); // may drop the last reference but one: `self` in the caller
    }

    // Atomic because the owner thread decrements it in the posted task while the network thread
    // reads and increments it.
    std::atomic<int> m_inFlight {0}; // messages handed to the owner and not yet taken

private:
    struct Outgoing {
        bool binary;
        std::string text;
        SharedBytes bytes;
        // Only the member that matches binary holds the payload, and Buffer points into it. The
        // element must stay in m_outbox until its write ends; deque push_back leaves existing
        // elements in place.
        std::size_t Size() const { return binary ? bytes.size : text.size(); }
        net::const_buffer Buffer() const { return binary ? net::buffer(bytes.data, bytes.size) : net::buffer(text); }
    };

    void OnRequest(beast::error_code error)
    {
        // A head or body that is too large gets 431 or 413 before the connection closes. Any other
        // error, including the peer closing or a timeout, ends the connection without an answer.
        if (error == http::error::header_limit || error == http::error::body_limit) {
            return Refuse(error == http::error::header_limit ? http::status::request_header_fields_too_large
                                                             : http::status::payload_too_large);
        }
        if (error)
            return End();
        const auto& request = m_parser->get();
        // Everything the handler needs is copied out, so it never touches the parser, which
        // belongs to the network thread and is still needed by Reply.
        m_upgrade = websocket::is_upgrade(request);
        HttpRequest handed;
        handed.connection = m_id;
        handed.method = std::string(request.method_string());
        handed.target = std::string(request.target());
        handed.host = HeaderText(request, http::field::host);
        handed.origin = HeaderText(request, http::field::origin);
        handed.cookie = HeaderText(request, http::field::cookie);
        handed.acceptLanguage = HeaderText(request, http::field::accept_language);
        handed.contentType = HeaderText(request, http::field::content_type);
        handed.body = request.body();
        handed.peer = m_peer;
        handed.upgrade = m_upgrade;
        // No next read starts here; the connection waits for Reply or Accept from the owner.
        m_waitingReply = true;
        m_stream.expires_after(kRequestTime); // the owner answers long before this
        CHttpHandler& handler = m_server.handler;
        m_server.toOwner.Post([&handler, handed = std::move(handed)] { handler.Request(handed); });
    }

    // A request that broke a bound: a short answer, then the connection ends.
    void Refuse(http::status status)
    {
        // 11 is HTTP/1.1 in Beast's version numbering.
        auto response = std::make_shared<http::response<http::string_body>>(status, 11);
        response->keep_alive(false);
        response->prepare_payload();
        m_stream.expires_after(kWriteTime);
        http::async_write(m_stream, *response,
            [self = shared_from_this(), response](beast::error_code, std::size_t) { self->End(); });
    }

    void ReadMessage()
    {
        m_socket->async_read(
            m_incoming, [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnMessage(error); });
    }

    void OnMessage(beast::error_code error)
    {
        // A read error, a close from the page, or a message that arrives after End ends the
        // connection.
        if (error || m_ended)
            return End();
        if (!m_socket->got_text() || m_inFlight.load() >= kMaxMessagesInFlight)
            return End(); // the page speaks text only, and never floods
        // The buffer is emptied after copying, so the next read starts a fresh message.
        std::string text = beast::buffers_to_string(m_incoming.data());
        m_incoming.consume(m_incoming.size());
        ++m_inFlight;
        CHttpHandler& handler = m_server.handler;
        // The posted task holds only a weak pointer, so a queued message does not keep an ended
        // connection alive. The message still reaches the handler, and only the count update is
        // skipped.
        std::weak_ptr<CHttpConnection> weak = weak_from_this();
        m_server.toOwner.Post([&handler, id = m_id, weak, text = std::move(text)]() mutable {
            if (auto self = weak.lock())
                --self->m_inFlight;
            handler.SocketMessage(id, std::move(text));
        });
        // The next read starts at once; m_inFlight limits the flow instead of waiting for the
        // owner.
        ReadMessage();
    }

    void WriteNext()
    {
        // At most one write is outstanding, since a WebSocket stream allows only one; each
        // completed write calls WriteNext for the next.
        if (!m_open || m_writing || m_ended)
            return;
        if (m_outbox.empty()) {
            if (m_closing) {
                // Setting m_writing blocks any further write once the close has been sent.
                m_writing = true;
                m_socket->async_close(
                    websocket::close_code::normal, [self = shared_from_this()](beast::error_code) { self->End(); });
            }
            return;
        }
        m_writing = true;
        const Outgoing& next = m_outbox.front();
        // The text or binary flag is set for each message just before its write.
        m_socket->binary(next.binary);
        m_socket->async_write(next.Buffer(), [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->m_writing = false;
            if (error)
                return self->End();
            // The front is popped only now because the write was reading from its buffer.
            self->m_queuedBytes -= self->m_outbox.front().Size();
            self->m_outbox.pop_front();
            self->WriteNext();
        });
    }

    CHttpServerCore& m_server;
    const std::uint64_t m_id;
    beast::tcp_stream m_stream;
    std::optional<websocket::stream<beast::tcp_stream>> m_socket;
    // m_buffer carries the HTTP reads across requests; m_incoming gathers one WebSocket message at
    // a time.
    beast::flat_buffer m_buffer;
    beast::flat_buffer m_incoming;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::string m_peer;
    std::deque<Outgoing> m_outbox;
    std::size_t m_queuedBytes = 0;
    // Set from the moment a request is read until Reply or Accept answers it.
    bool m_waitingReply = false;
    bool m_upgrade = false;
    bool m_accepted = false; // the owner took the upgrade
    bool m_open = false; // the handshake is done
    bool m_writing = false;
    bool m_closing = false;
    bool m_ended = false;
};

void CHttpServerCore::AcceptNext()
{
    acceptor->async_accept([this](beast::error_code error, tcp::socket socket) {
        // Stop's closing of the acceptor aborts the pending accept and ends the loop. Other accept
        // errors are skipped, and accepting goes on.
        if (error == net::error::operation_aborted || !acceptor->is_open())
            return;
        if (!error) {
            // Beyond kMaxConnections a new socket is closed at once, without any HTTP answer.
            if (connections.size() >= CHttpServer::kMaxConnections) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                const std::uint64_t id = nextId++;
                auto connection = std::make_shared<CHttpConnection>(*this, id, std::move(socket));
                connections.emplace(id, connection);
                // Between operations, the table's shared_ptr keeps the connection alive; End
                // removes it.
                connection->ReadRequest();
            }
        }
        AcceptNext();
    });
}

template<class F> void CHttpServerCore::OnConnection(std::uint64_t id, F&& action)
{
    // Answers after Stop, or to an id that has ended by the time the task runs, are dropped
    // without notice.
    owner.AssertCurrent();
    if (!running)
        return;
    net::post(io, [this, id, action = std::forward<F>(action)]() mutable {
        const auto found = connections.find(id);
        if (found != connections.end()) {
            const std::shared_ptr<CHttpConnection> connection = found->second; // lives through the action
            action(*connection);
        }
    });
}

CHttpServer::CHttpServer(CHttpHandler& handler)
    : m_impl(std::make_unique<Impl>(handler))
{
}

// Stop asserts the owner thread, so the server must be destroyed on that thread.
CHttpServer::~CHttpServer()
{
    Stop();
}

bool CHttpServer::Start(const std::string& address, std::uint16_t port, int pingSeconds, std::string& problem)
{
    m_impl->owner.AssertCurrent();
    // A second Start while running succeeds without changing the address, port or ping time.
    if (m_impl->running)
        return true;
    beast::error_code error;
    // Only IPv4 addresses are taken.
    const auto ip = net::ip::make_address_v4(address, error);
    if (error) {
        problem = address + ": " + error.message();
        return false;
    }
    tcp::acceptor& acceptor = m_impl->acceptor.emplace(m_impl->io);
    const tcp::endpoint endpoint(ip, port);
    acceptor.open(endpoint.protocol(), error);
    if (!error)
        acceptor.set_option(net::socket_base::reuse_address(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(net::socket_base::max_listen_connections, error);
    // A failure at any step resets the acceptor, leaving the server stopped as it was.
    if (error) {
        problem = address + ":" + std::to_string(port) + ": " + error.message();
        m_impl->acceptor.reset();
        return false;
    }
    // The port is read back from the socket so that port 0, which lets the system choose, reports
    // the port actually bound.
    m_impl->port = acceptor.local_endpoint().port();
    // A pingSeconds below 1 counts as 1: 10 gives 20 seconds, and 0 gives 2.
    m_impl->idleTimeout = std::chrono::seconds(2 * std::max(1, pingSeconds));
    m_impl->running = true;
    // The first accept is queued before the thread starts, so run has work and does not return at
    // once. restart clears the stopped state that an earlier Stop left.
    m_impl->AcceptNext();
    m_impl->io.restart();
    m_impl->thread = std::thread([impl = m_impl.get()] {
        PrepareThreadSignalStack();
        impl->io.run();
    });
    return true;
}

void CHttpServer::Stop()
{
    m_impl->owner.AssertCurrent();
    if (!m_impl->running)
        return;
    // Cleared first so that OnConnection drops any answer the owner sends after this point.
    m_impl->running = false;
    m_impl->toOwner.Close();
    net::post(m_impl->io, [impl = m_impl.get()] {
        beast::error_code ignored;
        impl->acceptor->close(ignored);
        const auto open = impl->connections; // End takes each out of the table
        for (const auto& [id, connection] : open)
            connection->End();
        impl->io.stop(); // the WebSockets' timers need not run out
    });
    // Waits for the posted shutdown to run and for the network thread to leave run.
    m_impl->thread.join();
    // The thread is gone: the aborted operations finish here, on closed sockets, telling nobody.
    m_impl->io.restart();
    m_impl->io.poll();
    // Drops any connection still held, now that no handler can run.
    m_impl->connections.clear();
    // A later Start emplaces a new acceptor.
    m_impl->acceptor.reset();
}

bool CHttpServer::IsRunning() const
{
    return m_impl->running;
}

std::uint16_t CHttpServer::Port() const
{
    return m_impl->port;
}

void CHttpServer::Reply(std::uint64_t connection, HttpResponse response)
{
    // Each answer is moved into a task for the network thread, and the connection's own checks
    // decide whether it still counts.
    m_impl->OnConnection(
        connection, [response = std::move(response)](CHttpConnection& c) mutable { c.Reply(std::move(response)); });
}

void CHttpServer::Accept(std::uint64_t connection)
{
    m_impl->OnConnection(connection, [](CHttpConnection& c) { c.Accept(); });
}

void CHttpServer::SendText(std::uint64_t socket, std::string text)
{
    m_impl->OnConnection(
        socket, [text = std::move(text)](CHttpConnection& c) mutable { c.Queue(false, std::move(text), {}); });
}

void CHttpServer::SendBinary(std::uint64_t socket, SharedBytes bytes)
{
    m_impl->OnConnection(
        socket, [bytes = std::move(bytes)](CHttpConnection& c) mutable { c.Queue(true, {}, std::move(bytes)); });
}

void CHttpServer::Close(std::uint64_t connection)
{
    m_impl->OnConnection(connection, [](CHttpConnection& c) { c.CloseNormally(); });
}

} // namespace kx
