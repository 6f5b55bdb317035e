#include "tools/FaqClient.h"

#include "platform/CodePage.h"
#include "relay/ImageContainer.h"
#include "relay/RequestHeader.h"
#include "relay/WireBytes.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kx {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLengthPrefix = 4;

// Owns one descriptor (a socket or a file).
class CFd {
public:
    explicit CFd(int fd)
        : m_fd(fd)
    {
    }
    ~CFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;

    int Get() const { return m_fd; }

private:
    int m_fd;
};

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

// Waits until fd is ready for events or the deadline passes: 1 ready, 0 time-out, -1 error.
int WaitReady(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return 0;
        pollfd p {fd, events, 0};
        int rc = ::poll(&p, 1, left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(left));
        if (rc > 0)
            return 1;
        if (rc < 0 && errno != EINTR)
            return -1;
    }
}

ClientAnswer Failure(ClientStatus status, std::string error)
{
    ClientAnswer a;
    a.status = status;
    a.error = std::move(error);
    return a;
}

// Reads exactly size bytes. Ok, TimedOut or ClosedWithoutAnswer.
ClientStatus ReceiveExactly(
    int fd, std::uint8_t* buffer, std::size_t size, Clock::time_point deadline, std::string& error)
{
    std::size_t got = 0;
    while (got < size) {
        int ready = WaitReady(fd, POLLIN, deadline);
        if (ready == 0) {
            error = "timed out waiting for the answer";
            return ClientStatus::TimedOut;
        }
        ssize_t n = ready < 0 ? -1 : ::recv(fd, buffer + got, size - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        error = n == 0 ? "connection closed without an answer"
                       : "connection closed without an answer: " + ErrnoText(errno);
        return ClientStatus::ClosedWithoutAnswer;
    }
    return ClientStatus::Ok;
}

// Reads a whole regular file; on failure returns false with errno set.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes)
{
    CFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0)
        return false;
    struct stat info { };
    if (::fstat(file.Get(), &info) != 0)
        return false;
    if (!S_ISREG(info.st_mode)) {
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    bytes.clear();
    std::uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(file.Get(), chunk, sizeof chunk);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

} // namespace

std::vector<std::uint8_t> BuildRequestFrame(
    std::uint32_t id, std::string_view tagGbk, std::uint32_t type, std::span<const std::uint8_t> payload)
{
    RequestHeader header {};
    header.Id = id;
    std::size_t tagLength = GbkPrefixLength(tagGbk, sizeof header.Tag - 1);
    std::memcpy(header.Tag, tagGbk.data(), tagLength);
    header.Type = type;
    header.DataLength = static_cast<std::uint32_t>(payload.size());

    std::vector<std::uint8_t> frame(kLengthPrefix + kRequestHeaderSize + payload.size());
    WriteLe32(frame.data(), static_cast<std::uint32_t>(kRequestHeaderSize + payload.size()));
    std::uint8_t headerBytes[kRequestHeaderSize];
    WriteRequestHeader(header, headerBytes);
    std::memcpy(frame.data() + kLengthPrefix, headerBytes, sizeof headerBytes);
    if (!payload.empty())
        std::memcpy(frame.data() + kLengthPrefix + kRequestHeaderSize, payload.data(), payload.size());
    return frame;
}

ClientAnswer AskQuestion(
    const std::string& host, std::uint16_t port, std::span<const std::uint8_t> frame, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string where = host + ":" + std::to_string(port);

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return Failure(ClientStatus::CannotConnect, "cannot connect to " + where + ": not an IPv4 address");

    CFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0)
        return Failure(ClientStatus::CannotConnect, "cannot connect to " + where + ": " + ErrnoText(errno));
    const int fd = socket.Get();

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS)
            return Failure(ClientStatus::CannotConnect, "cannot connect to " + where + ": " + ErrnoText(errno));
        int ready = WaitReady(fd, POLLOUT, deadline);
        if (ready == 0)
            return Failure(ClientStatus::CannotConnect, "cannot connect to " + where + ": timed out");
        int soError = 0;
        socklen_t soLength = sizeof soError;
        if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLength) != 0)
            soError = errno;
        if (soError != 0)
            return Failure(ClientStatus::CannotConnect, "cannot connect to " + where + ": " + ErrnoText(soError));
    }

    std::size_t sent = 0;
    while (sent < frame.size()) {
        int ready = WaitReady(fd, POLLOUT, deadline);
        if (ready == 0)
            return Failure(ClientStatus::TimedOut, "timed out sending the question");
        ssize_t n = ready < 0 ? -1 : ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        return Failure(ClientStatus::ClosedWithoutAnswer,
            "connection closed without an answer: " + ErrnoText(n < 0 ? errno : EPIPE));
    }

    std::string error;
    std::uint8_t prefix[kLengthPrefix];
    ClientStatus status = ReceiveExactly(fd, prefix, sizeof prefix, deadline, error);
    if (status != ClientStatus::Ok)
        return Failure(status, error);
    std::uint32_t length = ReadLe32(prefix);
    if (length != kAnswerRecordSize)
        return Failure(ClientStatus::MalformedAnswer,
            "malformed answer: length " + std::to_string(length) + ", expected " + std::to_string(kAnswerRecordSize));

    std::uint8_t body[kAnswerRecordSize];
    status = ReceiveExactly(fd, body, sizeof body, deadline, error);
    if (status != ClientStatus::Ok)
        return Failure(status, error);

    ClientAnswer answer;
    ReadAnswerRecord(body, sizeof body, answer.record);
    if (!std::memchr(answer.record.Answer, '\0', sizeof answer.record.Answer))
        return Failure(ClientStatus::MalformedAnswer, "malformed answer: answer text without NUL");
    return answer;
}

int RunFaqClient(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    ClientArguments arguments;
    std::string error;
    if (!ParseClientArguments(argc, argv, arguments, error)) {
        err << "kx_faq_client: " << error << " (see --help)\n";
        return static_cast<int>(ClientStatus::BadArguments);
    }
    if (arguments.help) {
        out << ClientUsage();
        return static_cast<int>(ClientStatus::Ok);
    }

    std::vector<std::vector<std::uint8_t>> images(arguments.images.size());
    std::uint64_t total = kRequestHeaderSize + kImageContainerHeaderSize;
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (!ReadFile(arguments.images[i], images[i])) {
            err << "kx_faq_client: cannot read " << arguments.images[i] << ": " << ErrnoText(errno) << "\n";
            return static_cast<int>(ClientStatus::UnreadableFile);
        }
        total += 4 + images[i].size();
    }
    if (total > std::numeric_limits<std::uint32_t>::max()) {
        err << "kx_faq_client: the images do not fit one request (4 GiB)\n";
        return static_cast<int>(ClientStatus::UnreadableFile);
    }

    std::vector<std::uint8_t> container = BuildImageContainer(arguments.delayMs, images);
    std::vector<std::uint8_t> frame = BuildRequestFrame(arguments.id, arguments.tagGbk, arguments.type, container);

    if (!arguments.writePath.empty()) {
        std::ofstream file(arguments.writePath, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        file.close();
        if (!file) {
            err << "kx_faq_client: cannot write " << arguments.writePath << "\n";
            return static_cast<int>(ClientStatus::UnreadableFile);
        }
        return static_cast<int>(ClientStatus::Ok);
    }

    ClientAnswer answer = AskQuestion(arguments.host, arguments.port, frame, arguments.timeoutSeconds * 1000);
    if (answer.status != ClientStatus::Ok) {
        err << "kx_faq_client: " << answer.error << "\n";
        return static_cast<int>(answer.status);
    }
    out << GbkToUtf8(answer.record.Answer) << "\n";
    return static_cast<int>(ClientStatus::Ok);
}

} // namespace kx
