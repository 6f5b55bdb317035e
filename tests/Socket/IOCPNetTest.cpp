#include "EngineTestSupport.h"
#include "tests/support/Descriptors.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

using namespace kx;
using namespace kx::test;

namespace {

TEST_F(EngineFixture, IdleReadTimesOutAndTracesNothing)
{
    EngineRead read;
    EXPECT_EQ(read.From(*m_net, 100), CIOCPNet::kReadTimedOut);
    EXPECT_EQ(m_net->RecordCount(), CIOCPNet::kRecords);
    EXPECT_EQ(Trace(), "");
}

// Read belongs to one thread: a second thread that reads breaks the contract and the process ends
// with a line that says which, instead of two readers racing on the batch.
TEST_F(EngineFixture, ReadFromASecondThreadBreaksTheReaderContract)
{
    if (!kCheckThreads)
        GTEST_SKIP() << "thread checks are off in this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            EngineRead first;
            first.From(*m_net, 1);
            std::thread other([this] {
                EngineRead second;
                second.From(*m_net, 1);
            });
            other.join();
        },
        "thread contract broken: reader thread only");
}

TEST_F(EngineFixture, FrameThenCloseGivesDataThenLossAndTheRecordIsRearmed)
{
    const int client = ConnectLoopback(m_port);
    ASSERT_GE(client, 0);
    const auto frame = Frame(Pattern(5000, 1));
    ASSERT_TRUE(SendAll(client, frame.data(), frame.size()));
    const std::uint16_t clientPort = LocalPortOf(client);
    close(client);

    EngineEvent data = NextEvent(*m_net);
    ASSERT_EQ(data.result, CIOCPNet::kReadMessage);
    EXPECT_EQ(data.kind, CIOCPNet::kReadData);
    EXPECT_EQ(data.body, Pattern(5000, 1));
    ASSERT_NE(data.record, nullptr);
    EXPECT_STREQ(data.record->PeerAddress(), "127.0.0.1");
    EXPECT_EQ(data.record->PeerPort(), clientPort);
    EXPECT_EQ(data.record->id.load(), data.socketId);
    EXPECT_EQ(data.userData, 0u);
    EXPECT_EQ(m_net->SetUserData(0x1234, data.record), 0x1234u);
    EXPECT_EQ(m_net->GetUserData(data.record), 0x1234u);

    EngineEvent lost = NextEvent(*m_net);
    ASSERT_EQ(lost.result, CIOCPNet::kReadConnectionLost);
    EXPECT_EQ(lost.kind, CIOCPNet::kReadLost);
    EXPECT_EQ(lost.userData, 0x1234u);
    // Closed and re-armed: new id, no user word, nothing left of the old connection.
    EXPECT_EQ(m_net->GetUserData(data.record), 0u);
    EXPECT_NE(data.record->id.load(), data.socketId);
    EXPECT_NE(data.record->id.load(), 0u);
    EXPECT_EQ(data.record->Socket(), BufferedSocket::kNoSocket); // waiting for its next client
    EXPECT_EQ(data.record->currentItem, nullptr);
    EXPECT_EQ(data.record->savedLengthCount, 0u);
    EXPECT_EQ(m_net->Write(data.socketId, data.record, "late", 4), -1);
    EXPECT_EQ(m_net->ReadQueue().ItemsInUse(), 0u);
    EXPECT_EQ(m_net->ReadQueue().BodyUnitsInUse(), 0u);
    EXPECT_EQ(Trace(), "");
}

TEST_F(EngineFixture, UserWordCalls)
{
    EXPECT_EQ(m_net->SetUserData(7, nullptr), 0u);
    EXPECT_EQ(m_net->GetUserData(nullptr), 0u);
    EXPECT_EQ(m_net->TakeUserData(nullptr), 0u);
    BufferedSocket* r = m_net->RecordAt(0);
    EXPECT_EQ(m_net->SetUserData(0, r), 0u);
    EXPECT_EQ(m_net->SetUserData(99, r), 99u);
    EXPECT_EQ(m_net->TakeUserData(r), 99u);
    EXPECT_EQ(m_net->GetUserData(r), 0u);
}

// The reader takes the user words; once the engine is shut down (the reader has ended by then), the
// server thread hands back what is still attached. Another thread while it serves breaks the contract.
TEST_F(EngineFixture, UserWordIsTakenByTheReaderOrByAnyThreadAfterShutdown)
{
    BufferedSocket* r = m_net->RecordAt(0);
    ASSERT_EQ(m_net->SetUserData(5, r), 5u);
    if (kCheckThreads) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(
            {
                std::thread other([&] { m_net->TakeUserData(r); });
                other.join();
            },
            "thread contract broken: reader thread only");
    }
    m_net->Shutdown();
    std::uintptr_t taken = 0;
    std::thread server([&] { taken = m_net->TakeUserData(r); });
    server.join();
    EXPECT_EQ(taken, 5u);
}

TEST_F(EngineFixture, WriteSendsOneFrameOnTheConnection)
{
    const int client = ConnectLoopback(m_port);
    ASSERT_GE(client, 0);
    const auto request = Frame(Pattern(10, 2));
    ASSERT_TRUE(SendAll(client, request.data(), request.size()));
    EngineEvent data = NextEvent(*m_net);
    ASSERT_EQ(data.result, CIOCPNet::kReadMessage);

    // 1000 bytes go out as two blocks (512 + 492 with the length prefix), in order.
    const auto answer = Pattern(1000, 3);
    ASSERT_EQ(m_net->Write(data.socketId, data.record, answer.data(), 1000), 1);
    std::vector<std::uint8_t> got(1004);
    ASSERT_TRUE(RecvAll(client, got.data(), got.size()));
    EXPECT_EQ(got, Frame(answer));
    close(client);
    EXPECT_EQ(NextEvent(*m_net).result, CIOCPNet::kReadConnectionLost);
    EXPECT_EQ(Trace(), "");
}

TEST_F(EngineFixture, ResetConnectionIsLostWithoutATraceLine)
{
    const int client = ConnectLoopback(m_port);
    ASSERT_GE(client, 0);
    const auto frame = Frame(Pattern(100, 4));
    ASSERT_TRUE(SendAll(client, frame.data(), 50)); // half a frame, then a reset
    ResetClose(client);
    const EngineEvent e = NextEvent(*m_net);
    EXPECT_EQ(e.result, CIOCPNet::kReadConnectionLost);
    EXPECT_EQ(NextEvent(*m_net, 200).result, CIOCPNet::kReadTimedOut);
    EXPECT_EQ(m_net->ReadQueue().ItemsInUse(), 0u);
    EXPECT_EQ(Trace(), "");
}

struct BadInput {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool closeAfter;
    const char* trace; // expected in the trace file, or null for no line at all
};

class EngineBadInput : public EngineFixture, public ::testing::WithParamInterface<BadInput> { };

TEST_P(EngineBadInput, ConnectionIsLostAndOthersAreStillServed)
{
    const BadInput& p = GetParam();
    const int good = ConnectLoopback(m_port);
    const int bad = ConnectLoopback(m_port);
    ASSERT_GE(good, 0);
    ASSERT_GE(bad, 0);
    ASSERT_TRUE(SendAll(bad, p.bytes.data(), p.bytes.size()));
    if (p.closeAfter)
        close(bad);
    EngineEvent e = NextEvent(*m_net);
    EXPECT_EQ(e.result, CIOCPNet::kReadConnectionLost);

    const auto frame = Frame(Pattern(3000, 5));
    ASSERT_TRUE(SendAll(good, frame.data(), frame.size()));
    e = NextEvent(*m_net);
    ASSERT_EQ(e.result, CIOCPNet::kReadMessage);
    EXPECT_EQ(e.body, Pattern(3000, 5));
    close(good);
    EXPECT_EQ(NextEvent(*m_net).result, CIOCPNet::kReadConnectionLost);
    if (!p.closeAfter)
        close(bad);
    EXPECT_EQ(NextEvent(*m_net, 200).result, CIOCPNet::kReadTimedOut);

    EXPECT_EQ(m_net->ReadQueue().ItemsInUse(), 0u);
    EXPECT_EQ(m_net->ReadQueue().BodyUnitsInUse(), 0u);
    const std::string trace = Trace();
    if (p.trace)
        EXPECT_NE(trace.find(p.trace), std::string::npos) << trace;
    else
        EXPECT_EQ(trace, "");
}

INSTANTIATE_TEST_SUITE_P(Frames, EngineBadInput,
    ::testing::Values(BadInput {"ZeroLength", {0, 0, 0, 0, 1, 2, 3}, false, "Msg: Put is failed."},
        BadInput {"HugeLength", {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3}, false, "Msg: Put is failed."},
        // One byte above the bound: refused at the length word, before a body is taken.
        BadInput {"LengthAboveTheLimit", {0x01, 0x00, 0x00, 0x01, 1, 2, 3}, false,
            "Msg: Message length 16777217 is above the limit of 16777216 bytes."},
        BadInput {"HalfFrameThenClose", {100, 0, 0, 0, 1, 2, 3, 4, 5}, true, nullptr},
        BadInput {"TwoLengthBytesThenClose", {100, 0}, true, nullptr}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

// One client fills the Read-Q and the completed-read list with five-byte frames while the reader is
// busy; its next frame fails. The loss of that connection still arrives, after all its messages, and
// its record is closed and re-armed, so the server keeps every connection it can hold.
TEST_F(EngineFixture, LossArrivesWhenTheCompletedReadListIsFull)
{
    constexpr std::uint32_t kFill = CIOCPNet::kReadQueueItems;
    static_assert(CIOCPNet::kReadEvents <= kFill, "the frames must fill the event pool too");
    const int flood = ConnectLoopback(m_port);
    ASSERT_GE(flood, 0);
    auto frames = [](std::uint32_t count) {
        std::vector<std::uint8_t> bytes;
        for (std::uint32_t i = 0; i < count; ++i)
            bytes.insert(bytes.end(), {1, 0, 0, 0, static_cast<std::uint8_t>(i)});
        return bytes;
    };
    const auto fill = frames(kFill);
    ASSERT_TRUE(SendAll(flood, fill.data(), fill.size()));
    ASSERT_TRUE(WaitUntil([&] { return m_net->ReadQueue().ItemsInUse() == kFill; }));
    const auto more = frames(10000);
    ASSERT_TRUE(SendAll(flood, more.data(), more.size()));
    ASSERT_TRUE(WaitUntil([&] { return Trace().find("Msg: Put is failed.") != std::string::npos; }));

    BufferedSocket* record = nullptr;
    std::uint32_t armedAs = 0;
    for (std::uint32_t i = 0; i < kFill; ++i) {
        const EngineEvent e = NextEvent(*m_net);
        ASSERT_EQ(e.result, CIOCPNet::kReadMessage) << i;
        ASSERT_EQ(e.body, std::vector<std::uint8_t> {static_cast<std::uint8_t>(i)}) << i;
        record = e.record;
        armedAs = e.socketId;
    }
    EXPECT_EQ(NextEvent(*m_net).result, CIOCPNet::kReadConnectionLost);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(record->id.load(), armedAs);
    EXPECT_NE(record->id.load(), 0u);
    EXPECT_EQ(record->Socket(), BufferedSocket::kNoSocket); // waiting for its next client
    char byte;
    EXPECT_LE(recv(flood, &byte, 1, 0), 0); // the server closed the connection
    close(flood);

    const int next = ConnectLoopback(m_port);
    ASSERT_GE(next, 0);
    const auto frame = Frame(Pattern(20, 9));
    ASSERT_TRUE(SendAll(next, frame.data(), frame.size()));
    const EngineEvent e = NextEvent(*m_net); // what the flood sent after its failure is never handed out
    ASSERT_EQ(e.result, CIOCPNet::kReadMessage);
    EXPECT_EQ(e.body, Pattern(20, 9));
    close(next);
}

// A trace line names the reporting source file relative to the source tree, the same on every
// build machine and in every build directory.
TEST_F(EngineFixture, TracedSourceFileIsRelativeToTheSourceTree)
{
    const int bad = ConnectLoopback(m_port);
    ASSERT_GE(bad, 0);
    const std::uint8_t zeroLength[4] = {0, 0, 0, 0};
    ASSERT_TRUE(SendAll(bad, zeroLength, sizeof zeroLength));
    ASSERT_EQ(NextEvent(*m_net).result, CIOCPNet::kReadConnectionLost);
    close(bad);
    m_engine->Stop();

    std::istringstream text(Trace());
    std::set<std::string> files;
    std::string line;
    while (std::getline(text, line)) {
        ASSERT_EQ(line.rfind("File: ", 0), 0u) << line;
        files.insert(line.substr(6, line.find(", Line: ") - 6));
    }
    EXPECT_EQ(files, (std::set<std::string> {"Socket/CompletionWorker.cpp", "Socket/ReadQueue.cpp"}));
}

TEST(EngineStart, InvalidArgumentsOrPortInUseFailAndShutdownReturnsAtOnce)
{
    const CLoopbackListener holder;
    ASSERT_TRUE(holder.IsListening());
    const std::uint16_t busy = holder.Port();

    struct Case {
        const char* address;
        std::uint16_t port;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", 5000, {"Msg: Invalid accept socket information."}},
        {nullptr, 5000, {"Msg: Invalid accept socket information."}},
        {"127.0.0.1", 0, {"Msg: Invalid accept socket information."}},
        {"127.0.0.1", busy, {"Msg: bind is failed. Error code = 98,", "Msg: PrepareAcceptableSockets is failed."}},
    };
    for (const Case& c : cases) {
        CTempDir dir;
        CTraceLog trace;
        ASSERT_EQ(trace.SetLogPath((dir.Dir() + "t.log").c_str()), 1);
        CIOCPNet net;
        net.Initialize(&trace);
        EXPECT_EQ(net.CreateServer(c.address, c.port), -1);
        net.Shutdown();
        net.Uninitialize();
        const std::string text = ReadTree(dir.Path());
        for (const std::string& line : c.lines)
            EXPECT_NE(text.find(line), std::string::npos) << text;
    }
}

// Started under a hard descriptor limit below what 2000 connections need, the server takes the
// limit there is, says so in its trace, and serves (clients beyond the limit wait in the backlog).
// In a child process: a hard limit cannot be raised again.
TEST(EngineStart, ALowHardDescriptorLimitIsTracedAndTheServerStillServes)
{
    CTempDir dir;
    rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    const rlim_t low = std::min<rlim_t>(before.rlim_max, 1024);
    const pid_t child = fork();
    if (child == 0) {
        alarm(60); // never outlives a stuck run
        const rlimit limit {low, low};
        int code = setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : 10;
        {
            CTraceLog trace;
            trace.SetLogPath((dir.Dir() + "t.log").c_str());
            CIOCPNet net;
            net.Initialize(&trace);
            const std::uint16_t port = FreeLoopbackPort();
            rlimit now {};
            if (code == 0 && net.CreateServer("127.0.0.1", port) != 1)
                code = 11;
            else if (code == 0 && (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != low))
                code = 12;
            if (code == 0) {
                const int client = ConnectLoopback(port);
                const auto frame = Frame(Pattern(50, 3));
                if (client < 0 || !SendAll(client, frame.data(), frame.size()) || NextEvent(net).body != Pattern(50, 3))
                    code = 13;
                if (client >= 0)
                    close(client);
            }
            net.Shutdown();
            net.Uninitialize();
        }
        _exit(code);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string expected = "Msg: Descriptor limit is " + std::to_string(low) + ", below the "
        + std::to_string(CIOCPNet::kRecords + 256) + " the server needs. Clients beyond it wait in the backlog., ";
    const std::string trace = ReadTree(dir.Path());
    EXPECT_NE(trace.find(expected), std::string::npos) << trace;
}

// All 2000 records serve at once; a further client waits in the backlog until a record is free.
TEST(EngineCapacity, TwoThousandClientsAreServedAndTheNextWaitsForAFreeRecord)
{
    RaiseDescriptorLimit(8192);
    CLoopbackEngine engine;
    ASSERT_TRUE(engine.Serving());
    CIOCPNet& net = engine.Net();
    const std::uint16_t port = engine.Port();

    constexpr int kClients = static_cast<int>(CIOCPNet::kRecords);
    std::vector<int> clients;
    std::vector<bool> seen(kClients, false);
    for (int i = 0; i < kClients; ++i) {
        const int fd = ConnectLoopback(port);
        ASSERT_GE(fd, 0) << i;
        clients.push_back(fd);
        const std::uint32_t frame[2] = {4, static_cast<std::uint32_t>(i)};
        ASSERT_TRUE(SendAll(fd, frame, sizeof frame));
    }
    for (int i = 0; i < kClients; ++i) {
        const EngineEvent e = NextEvent(net);
        ASSERT_EQ(e.result, CIOCPNet::kReadMessage) << i;
        ASSERT_EQ(e.body.size(), 4u);
        std::uint32_t index;
        std::memcpy(&index, e.body.data(), 4);
        ASSERT_LT(index, static_cast<std::uint32_t>(kClients));
        EXPECT_FALSE(seen[index]);
        seen[index] = true;
    }

    const int extra = ConnectLoopback(port); // completes in the kernel's backlog
    ASSERT_GE(extra, 0);
    const std::uint32_t frame[2] = {4, 777777};
    ASSERT_TRUE(SendAll(extra, frame, sizeof frame));
    EXPECT_EQ(NextEvent(net, 300).result, CIOCPNet::kReadTimedOut); // no record is free

    close(clients[0]);
    EXPECT_EQ(NextEvent(net).result, CIOCPNet::kReadConnectionLost);
    const EngineEvent e = NextEvent(net);
    ASSERT_EQ(e.result, CIOCPNet::kReadMessage);
    std::uint32_t index = 0;
    std::memcpy(&index, e.body.data(), 4);
    EXPECT_EQ(index, 777777u);

    for (std::size_t i = 1; i < clients.size(); ++i)
        close(clients[i]);
    close(extra);
    engine.Stop();
    EXPECT_EQ(engine.Trace(), "");
}

// The reader takes what the port delivers itself while 2000 clients each ask once and leave: every
// question comes once, and each connection's loss comes after its question (the user word set on
// the question is handed back with the loss).
TEST(EngineReaderDriven, TwoThousandClientsGiveDataThenLossInOrder)
{
    RaiseDescriptorLimit(8192);
    CLoopbackEngine engine;
    ASSERT_TRUE(engine.Serving());
    CIOCPNet& net = engine.Net();
    constexpr std::uint32_t kClients = CIOCPNet::kRecords;
    std::atomic<std::uint32_t> sent {0};
    std::thread clients([&] {
        for (std::uint32_t i = 0; i < kClients; ++i) {
            const int fd = ConnectLoopback(engine.Port());
            const std::uint32_t frame[2] = {4, i};
            if (fd >= 0 && SendAll(fd, frame, sizeof frame))
                sent.fetch_add(1);
            if (fd >= 0)
                close(fd);
        }
    });
    std::vector<int> data(kClients, 0), lost(kClients, 0);
    int lossWithoutData = 0, other = 0;
    std::uint32_t losses = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (losses < kClients && std::chrono::steady_clock::now() < until) {
        EngineRead read;
        const int r = read.From(net, 50);
        if (r == CIOCPNet::kReadTimedOut)
            continue;
        if (r == CIOCPNet::kReadConnectionLost) {
            ++losses;
            if (read.userData == 0 || read.userData > kClients)
                ++lossWithoutData;
            else
                ++lost[read.userData - 1];
            continue;
        }
        std::uint32_t index = kClients;
        if (r == CIOCPNet::kReadMessage && read.length == 4)
            std::memcpy(&index, read.body, 4);
        net.ReleaseRead(read.item);
        if (index >= kClients || read.userData != 0) {
            ++other;
            continue;
        }
        ++data[index];
        net.SetUserData(index + 1, read.record);
    }
    clients.join();
    EXPECT_EQ(sent.load(), kClients);
    EXPECT_EQ(losses, kClients);
    EXPECT_EQ(lossWithoutData, 0);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(std::count(data.begin(), data.end(), 1), static_cast<long>(kClients));
    EXPECT_EQ(std::count(lost.begin(), lost.end(), 1), static_cast<long>(kClients));
    EXPECT_EQ(net.ReadQueue().ItemsInUse(), 0u);
    engine.Stop();
    EXPECT_EQ(engine.Trace(), "");
}

} // namespace
