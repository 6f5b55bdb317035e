#include "Socket/ReadQueue.h"

#include "Socket/AutoLock.h"
#include "Socket/CompletedReadList.h"
#include "Socket/TraceLog.h"
#include "SocketTestSupport.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <span>
#include <thread>

namespace kx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Frame;
using test::Pattern;

// A Read-Q wired to its own completed-read list and a trace file in a temp directory.
class CFramingRig {
public:
    explicit CFramingRig(std::uint32_t capacity = 64, std::uint32_t events = 1000)
    {
        m_trace.SetLogPath((m_dir.Dir() + "trace.log").c_str());
        EXPECT_EQ(m_list.Create(events), 1);
        m_queue.Init(&m_trace, &m_list);
        EXPECT_EQ(m_queue.Create(capacity), 1);
    }

    CReadQueue& Queue() { return m_queue; }
    CCompletedReadList& List() { return m_list; }
    std::string Trace() const { return test::ReadTree(m_dir.Path()); }

    int Feed(ReadConnection& conn, std::span<const std::uint8_t> bytes)
    {
        return m_queue.Put(2, &conn, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }

    // Takes every listed event, then (outside the read lock, as the reader does) copies the data
    // events out and releases them.
    std::vector<ReadEvent> Drain(std::map<ReadConnection*, std::vector<Bytes>>* bodies = nullptr)
    {
        std::vector<ReadEvent> events;
        {
            CAutoLock guard(m_list.ReadLock());
            guard.Lock();
            ReadEvent event;
            while (m_list.TakeReadEvent(event))
                events.push_back(event);
        }
        for (const ReadEvent& event : events) {
            if (event.kind != ReadEvent::kData)
                continue;
            EXPECT_EQ(event.item->socket, event.socket);
            EXPECT_EQ(event.item->received, event.item->expectedLength);
            if (bodies)
                (*bodies)[event.socket].emplace_back(event.body, event.body + event.item->expectedLength);
            m_queue.ReleaseItem(event.item);
        }
        return events;
    }

private:
    test::CTempDir m_dir;
    CTraceLog m_trace;
    CCompletedReadList m_list;
    CReadQueue m_queue;
};

// One connection's stream, fed in pieces; counts how many frames should be complete so far.
struct Stream {
    ReadConnection conn;
    Bytes bytes;
    std::vector<std::size_t> frameEnds;
    std::vector<Bytes> bodies;
    std::size_t fed = 0;

    void Add(const Bytes& body)
    {
        bodies.push_back(body);
        const Bytes frame = Frame(body);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        frameEnds.push_back(bytes.size());
    }
    std::size_t CompleteFrames() const
    {
        return static_cast<std::size_t>(std::upper_bound(frameEnds.begin(), frameEnds.end(), fed) - frameEnds.begin());
    }
    // The next `size` bytes (fewer at the end), as one receive.
    std::span<const std::uint8_t> Next(std::size_t size)
    {
        size = std::min(size, bytes.size() - fed);
        const std::span<const std::uint8_t> piece(bytes.data() + fed, size);
        fed += size;
        return piece;
    }
};

struct FramingCase {
    const char* name;
    std::vector<std::size_t> bodySizes;
    std::vector<std::size_t> receiveSizes; // the last receive takes whatever is left
};

class ReadQueueFramingTest : public testing::TestWithParam<FramingCase> { };

TEST_P(ReadQueueFramingTest, DeliversEachFrameWhenItsLastByteArrives)
{
    const FramingCase& c = GetParam();
    CFramingRig rig;
    Stream s;
    for (std::size_t i = 0; i < c.bodySizes.size(); ++i)
        s.Add(Pattern(c.bodySizes[i], std::uint32_t(i)));
    std::map<ReadConnection*, std::vector<Bytes>> got;
    std::size_t receive = 0;
    while (s.fed < s.bytes.size()) {
        const std::size_t size = receive < c.receiveSizes.size() ? c.receiveSizes[receive] : s.bytes.size();
        ++receive;
        ASSERT_EQ(rig.Feed(s.conn, s.Next(size)), 1);
        rig.Drain(&got);
        ASSERT_EQ(got[&s.conn].size(), s.CompleteFrames()) << "after receive " << receive;
    }
    EXPECT_EQ(got[&s.conn], s.bodies);
    EXPECT_EQ(s.conn.currentItem, nullptr);
    EXPECT_EQ(s.conn.savedLengthCount, 0u);
    EXPECT_EQ(rig.Queue().ItemsInUse(), 0u);
    EXPECT_EQ(rig.Queue().BodyUnitsInUse(), 0u);
    EXPECT_EQ(rig.Trace(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadQueueFramingTest,
    testing::Values(FramingCase {"OneFrameOneReceive", {100}, {}}, FramingCase {"TwoFramesOneReceive", {100, 7}, {}},
        FramingCase {"FrameOverThreeReceives", {100}, {30, 40}},
        FramingCase {"ReceiveEndsWithOneLengthByte", {10, 20}, {15}},
        FramingCase {"ReceiveEndsWithTwoLengthBytes", {10, 20}, {16}},
        FramingCase {"ReceiveEndsWithThreeLengthBytes", {10, 20}, {17}},
        FramingCase {"ReceiveEndsWithWholeLength", {10, 20}, {18}},
        FramingCase {"LengthArrivesOneByteAtATime", {5, 3}, {1, 1, 1, 1, 5, 2, 1, 1}},
        FramingCase {"LengthSplitTwoAndOne", {600}, {2, 1, 1, 300}},
        FramingCase {"BodyOfManyUnits", {20000}, {512, 512, 512}},
        FramingCase {"BigReceivesOfManyFrames",
            {20000, 20000, 20000, 20000, 20000, 20000, 20000, 20000, 1, 2, 3, 40000}, {65536, 65536, 65536}}),
    [](const testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

TEST(ReadQueueTest, RandomStreamsCutAtRandomPointsComeBackWhole)
{
    std::mt19937 random(20260314);
    std::vector<Stream> streams(3);
    for (int i = 0; i < 240; ++i) {
        const std::size_t size = random() % 10 == 0 ? 1 + random() % 70000 : 1 + random() % 3000;
        streams[random() % streams.size()].Add(Pattern(size, std::uint32_t(i)));
    }
    CFramingRig rig(2000);
    std::map<ReadConnection*, std::vector<Bytes>> got;
    for (int mode = 0; mode < 3; ++mode) {
        for (auto& s : streams) {
            s.fed = 0;
            got[&s.conn].clear();
        }
        // 1-byte receives, small receives, receives up to 64 KiB.
        const std::size_t maxCut = mode == 0 ? 1 : mode == 1 ? 600 : 65536;
        std::vector<Stream*> open;
        for (std::size_t rounds = 0; rounds < 20000000; ++rounds) {
            open.clear();
            for (auto& s : streams)
                if (s.fed < s.bytes.size())
                    open.push_back(&s);
            if (open.empty())
                break;
            Stream& s = *open[random() % open.size()];
            ASSERT_EQ(rig.Feed(s.conn, s.Next(1 + random() % maxCut)), 1);
            if (rounds % 64 == 0 || s.fed == s.bytes.size()) {
                rig.Drain(&got);
                ASSERT_EQ(got[&s.conn].size(), s.CompleteFrames());
            }
        }
        rig.Drain(&got);
        for (auto& s : streams)
            EXPECT_EQ(got[&s.conn], s.bodies) << "cut mode " << mode;
    }
    EXPECT_EQ(rig.Queue().ItemsInUse(), 0u);
    EXPECT_EQ(rig.Queue().BodyUnitsInUse(), 0u);
}

struct BadLengthCase {
    const char* name;
    std::uint32_t capacity;
    std::uint32_t length;
    const char* trace; // the line that says why
};

class ReadQueueBadLengthTest : public testing::TestWithParam<BadLengthCase> { };

TEST_P(ReadQueueBadLengthTest, FailsThePutAndRefusesTheRestUntilClosed)
{
    const BadLengthCase& c = GetParam();
    CFramingRig rig(c.capacity);
    ReadConnection conn;
    const Bytes prefix {std::uint8_t(c.length), std::uint8_t(c.length >> 8), std::uint8_t(c.length >> 16),
        std::uint8_t(c.length >> 24), 1, 2, 3};
    EXPECT_EQ(rig.Feed(conn, prefix), -1);
    EXPECT_NE(rig.Trace().find(c.trace), std::string::npos) << rig.Trace();
    // The worker still posts a receive: its bytes must go nowhere.
    EXPECT_EQ(rig.Feed(conn, Pattern(3000, 1)), -1);
    EXPECT_TRUE(rig.Drain().empty());
    EXPECT_EQ(rig.Queue().ItemsInUse(), 1u); // the item stays the connection's until it is closed
    rig.Queue().ReleaseConnection(&conn);
    EXPECT_EQ(conn.currentItem, nullptr);
    EXPECT_EQ(rig.Queue().ItemsInUse(), 0u);
    EXPECT_EQ(rig.Queue().BodyUnitsInUse(), 0u);
    // A re-armed connection frames normally again.
    ASSERT_EQ(rig.Feed(conn, Frame(Pattern(40, 2))), 1);
    EXPECT_EQ(rig.Drain().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadQueueBadLengthTest,
    testing::Values(BadLengthCase {"Zero", 8, 0, "Msg: Message length 0 is refused., "},
        BadLengthCase {"OneUnitBeyondSmallPool", 8, 4 * 8 * 512 + 1, "Msg: Allocate is failed., "},
        BadLengthCase {"OneAboveTheLengthLimit", CReadQueue::kDefaultCapacity, CReadQueue::kMaxMessageLength + 1,
            "Msg: Message length 16777217 is above the limit of 16777216 bytes., "},
        BadLengthCase {"BeyondFullSizeBodyPool", CReadQueue::kDefaultCapacity, 200000u * 512u + 1,
            "Msg: Message length 102400001 is above the limit of 16777216 bytes., "},
        BadLengthCase {"Largest", CReadQueue::kDefaultCapacity, 0xFFFFFFFFu,
            "Msg: Message length 4294967295 is above the limit of 16777216 bytes., "}),
    [](const testing::TestParamInfo<BadLengthCase>& info) { return std::string(info.param.name); });

TEST(ReadQueueTest, FullReadQueueFailsANewMessageWithBothMessages)
{
    CFramingRig rig(2);
    ReadConnection a, b, c;
    const Bytes partial {10, 0, 0, 0, 1, 2, 3};
    ASSERT_EQ(rig.Feed(a, partial), 1);
    ASSERT_EQ(rig.Feed(b, partial), 1);
    EXPECT_EQ(rig.Feed(c, partial), -1);
    const std::string trace = rig.Trace();
    const auto full = trace.find("Msg: Read-Q is full. Set a bigger Read-Q., ");
    const auto failed = trace.find("Msg: SetNextIndexToPut is failed., ");
    ASSERT_NE(full, std::string::npos);
    ASSERT_NE(failed, std::string::npos);
    EXPECT_LT(full, failed);
    EXPECT_EQ(c.currentItem, nullptr);
    // A connection closed mid-message gives its item back; the next message fits again.
    rig.Queue().ReleaseConnection(&a);
    EXPECT_EQ(rig.Queue().BodyUnitsInUse(), 1u);
    ASSERT_EQ(rig.Feed(c, Frame(Pattern(9, 3))), 1);
    ASSERT_EQ(rig.Feed(b, Bytes(7, 0)), 1);
    EXPECT_EQ(rig.Drain().size(), 2u);
    EXPECT_EQ(rig.Queue().ItemsInUse(), 0u);
}

TEST(ReadQueueTest, FullEventListDropsTheMessageWithoutLosingMemory)
{
    CFramingRig rig(8, 1);
    ReadConnection conn;
    Bytes two = Frame(Pattern(700, 1));
    const Bytes second = Frame(Pattern(30, 2));
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(rig.Feed(conn, two), -1);
    EXPECT_EQ(rig.Queue().ItemsInUse(), 1u); // only the listed message
    EXPECT_EQ(rig.Queue().BodyUnitsInUse(), 2u);
    ReadEvent event;
    EXPECT_EQ(rig.List().WaitAndTake(1000, event), 1);
    EXPECT_EQ(event.item->expectedLength, 700u);
    rig.Queue().ReleaseItem(event.item);
    EXPECT_EQ(rig.Queue().BodyUnitsInUse(), 0u);
}

TEST(CompletedReadListTest, EventsComeOutInPostingOrderWithTheIdOfTheirTime)
{
    CFramingRig rig;
    ReadConnection a, b;
    a.id = 7;
    b.id = 9;
    ASSERT_EQ(rig.Feed(a, Frame(Pattern(5, 1))), 1);
    ASSERT_EQ(rig.Queue().Put(1, &b, nullptr, 0), 1);
    a.id = 8; // re-armed after posting: the event keeps the old id
    ASSERT_EQ(rig.Feed(a, Frame(Pattern(6, 2))), 1);
    ASSERT_EQ(rig.Queue().Put(1, &a, nullptr, 0), 1);
    const auto events = rig.Drain();
    ASSERT_EQ(events.size(), 4u);
    const std::uint32_t kinds[] = {2, 1, 2, 1};
    const std::uint32_t ids[] = {7, 9, 8, 8};
    const ReadConnection* sockets[] = {&a, &b, &a, &a};
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, kinds[i]);
        EXPECT_EQ(events[i].socketId, ids[i]);
        EXPECT_EQ(events[i].socket, sockets[i]);
    }
    EXPECT_EQ(events[1].item, nullptr);
    EXPECT_EQ(events[1].body, nullptr);
}

TEST(CompletedReadListTest, WaitAndTakeWakesOncePerEventAndTimesOut)
{
    CCompletedReadList list;
    ASSERT_EQ(list.Create(2), 1);
    ReadConnection conn;
    ReadEvent event;
    EXPECT_EQ(list.WaitAndTake(10, event), -5);
    ASSERT_EQ(list.PostReadEvent(1, &conn, nullptr, nullptr), 1);
    ASSERT_EQ(list.PostReadEvent(5, &conn, nullptr, nullptr), 1); // any kind but 1 is data
    ASSERT_EQ(list.PostReadEvent(2, &conn, nullptr, nullptr), 1);
    EXPECT_EQ(list.PostReadEvent(2, &conn, nullptr, nullptr), -1); // pool full: dropped
    // Two posts set the auto-reset event once; the take sets it again while events remain.
    EXPECT_EQ(list.WaitAndTake(5000, event), 1);
    EXPECT_EQ(event.kind, 1u);
    EXPECT_EQ(list.WaitAndTake(5000, event), 1);
    EXPECT_EQ(event.kind, 2u);
    EXPECT_EQ(list.WaitAndTake(5000, event), 1);
    EXPECT_EQ(event.kind, 2u);
    EXPECT_EQ(list.WaitAndTake(10, event), -5);
    // Woken by a post whose node was taken by someone else: the list is empty.
    ASSERT_EQ(list.PostReadEvent(1, &conn, nullptr, nullptr), 1);
    {
        std::lock_guard<std::mutex> lock(list.ReadLock());
        ASSERT_TRUE(list.TakeReadEvent(event));
    }
    EXPECT_EQ(list.WaitAndTake(5000, event), 0);
}

// Every connection has a loss node of its own: a loss is never dropped for want of room, is listed
// once per arming, and comes after the data events posted before it.
TEST(CompletedReadListTest, ALossAlwaysFindsRoomOncePerArmingAfterItsData)
{
    CCompletedReadList list;
    ASSERT_EQ(list.Create(2), 1);
    ReadConnection a, b;
    a.id = 5;
    b.id = 6;
    ASSERT_EQ(list.PostReadEvent(2, &a, nullptr, nullptr), 1);
    ASSERT_EQ(list.PostReadEvent(2, &b, nullptr, nullptr), 1);
    EXPECT_EQ(list.PostReadEvent(2, &a, nullptr, nullptr), -1); // the event pool is full
    EXPECT_EQ(list.PostReadEvent(1, &a, nullptr, nullptr), 1);
    EXPECT_EQ(list.PostReadEvent(1, &b, nullptr, nullptr), 1);
    EXPECT_EQ(list.PostReadEvent(1, &a, nullptr, nullptr), 1); // already listed: not twice
    // A loss still listed for an earlier arming when the connection is lost again (the reader took
    // the first report while a worker made a second, then re-armed the record): the new one goes
    // to the end, behind what the new arming delivered.
    a.id = 7;
    auto take = [&] {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> taken; // kind, id
        std::lock_guard<std::mutex> lock(list.ReadLock());
        ReadEvent event;
        while (list.TakeReadEvent(event))
            taken.emplace_back(event.kind, event.socketId);
        return taken;
    };
    using Taken = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(take(), (Taken {{2, 5}, {2, 6}, {1, 5}, {1, 6}}));
    ASSERT_EQ(list.PostReadEvent(1, &a, nullptr, nullptr), 1);
    a.id = 8;
    ASSERT_EQ(list.PostReadEvent(2, &a, nullptr, nullptr), 1);
    ASSERT_EQ(list.PostReadEvent(1, &a, nullptr, nullptr), 1);
    EXPECT_EQ(list.Count(), 2u);
    EXPECT_EQ(take(), (Taken {{2, 8}, {1, 8}}));
    // Taken loss nodes are free again; a listed one is let go with the list.
    EXPECT_EQ(list.PostReadEvent(1, &b, nullptr, nullptr), 1);
    EXPECT_EQ(list.PostReadEvent(2, &b, nullptr, nullptr), 1);
    EXPECT_EQ(list.PostReadEvent(2, &b, nullptr, nullptr), 1);
    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.PostReadEvent(1, &b, nullptr, nullptr), 1);
    EXPECT_EQ(take(), (Taken {{1, 6}}));
}

// A connection whose message cannot get a body now stops being read, keeping what it had received.
// A later message that fits is read at once, whatever waits; as bodies are released, waiting
// connections get theirs oldest first, one that still does not fit letting a younger one that does
// go first, and frame what they kept.
TEST(ReadQueueTest, MessagesThatFitAreReadAtOnceAndWaitingOnesResumeOldestFirst)
{
    CFramingRig rig(8); // 32 units of 512 bytes
    std::vector<ReadConnection*> resumed;
    rig.Queue().SetResumeSink(
        [](void* sink, ReadConnection* c) { static_cast<std::vector<ReadConnection*>*>(sink)->push_back(c); },
        &resumed);
    std::uint8_t spills[5][4096];
    ReadConnection a, b, c, d, e;
    ReadConnection* all[] = {&a, &b, &c, &d, &e};
    for (int i = 0; i < 5; ++i) {
        all[i]->spill = spills[i];
        all[i]->spillCapacity = sizeof spills[i];
    }
    const Bytes big = Frame(Pattern(8000, 1)); // 16 units
    const Bytes quarter = Frame(Pattern(4000, 5)); // 8 units
    const Bytes large = Frame(Pattern(10000, 2)); // 20 units: does not fit beside them
    const Bytes middle = Frame(Pattern(5000, 3)); // 10 units: nor does this one
    const Bytes small = Frame(Pattern(100, 4)); // 1 unit: fits, and is read although others wait
    ASSERT_EQ(rig.Feed(a, std::span(big).first(5000)), CReadQueue::kPutDone);
    ASSERT_EQ(rig.Feed(e, std::span(quarter).first(1000)), CReadQueue::kPutDone);
    EXPECT_EQ(rig.Feed(b, std::span(large).first(3000)), CReadQueue::kPutPaused);
    EXPECT_EQ(rig.Feed(c, std::span(middle).first(2000)), CReadQueue::kPutPaused);
    EXPECT_EQ(rig.Feed(d, small), CReadQueue::kPutDone);
    EXPECT_EQ(rig.Queue().WaitingForBody(), 2u);
    EXPECT_TRUE(rig.Queue().IsWaitingForBody(&b));
    EXPECT_FALSE(rig.Queue().IsWaitingForBody(&d));
    EXPECT_EQ(rig.Queue().Resume(&b), CReadQueue::kPutNotPending);

    std::map<ReadConnection*, std::vector<Bytes>> got;
    rig.Drain(&got); // d's unit comes back: still nothing fits
    EXPECT_TRUE(resumed.empty());
    EXPECT_EQ(got[&d], std::vector<Bytes> {Pattern(100, 4)});

    rig.Queue().ReleaseConnection(&a); // 16 units free in one run: b still does not fit, c behind it does
    EXPECT_EQ(resumed, (std::vector<ReadConnection*> {&c}));
    EXPECT_TRUE(rig.Queue().IsWaitingForBody(&b));
    EXPECT_EQ(rig.Queue().Resume(&c), CReadQueue::kPutDone);
    EXPECT_EQ(rig.Queue().Resume(&c), CReadQueue::kPutNotPending);
    ASSERT_EQ(rig.Feed(c, std::span(middle).subspan(2000)), CReadQueue::kPutDone);

    rig.Queue().ReleaseConnection(&e); // now b fits
    EXPECT_EQ(resumed, (std::vector<ReadConnection*> {&c, &b}));
    EXPECT_EQ(rig.Queue().WaitingForBody(), 0u);
    EXPECT_EQ(rig.Queue().Resume(&b), CReadQueue::kPutDone);
    ASSERT_EQ(rig.Feed(b, std::span(large).subspan(3000)), CReadQueue::kPutDone);
    rig.Drain(&got);
    EXPECT_EQ(got[&b], std::vector<Bytes> {Pattern(10000, 2)});
    EXPECT_EQ(got[&c], std::vector<Bytes> {Pattern(5000, 3)});

    // A waiting connection that is closed leaves the line and gives its item back.
    ASSERT_EQ(rig.Feed(a, std::span(large).first(5000)), CReadQueue::kPutDone);
    EXPECT_EQ(rig.Feed(b, std::span(large).first(4000)), CReadQueue::kPutPaused);
    rig.Queue().ReleaseConnection(&b);
    EXPECT_EQ(rig.Queue().WaitingForBody(), 0u);
    EXPECT_EQ(rig.Queue().Resume(&b), CReadQueue::kPutNotPending);
    rig.Queue().ReleaseConnection(&a);
    EXPECT_EQ(resumed.size(), 2u);
    EXPECT_EQ(rig.Queue().ItemsInUse(), 0u);
    EXPECT_EQ(rig.Queue().BodyUnitsInUse(), 0u);
    EXPECT_EQ(rig.Trace(), "");
}

TEST(ReadQueueTest, WorkersAndOneReaderConcurrently)
{
    constexpr int kWorkers = 4;
    constexpr int kFrames = 300;
    CFramingRig rig(2000, 5000);
    std::vector<Stream> streams(kWorkers);
    for (int w = 0; w < kWorkers; ++w)
        for (int i = 0; i < kFrames; ++i)
            streams[w].Add(Pattern(1 + (i * 977 + w * 131) % 2500, std::uint32_t(w * 1000 + i)));
    std::map<ReadConnection*, std::vector<Bytes>> got;
    std::thread reader([&] {
        int received = 0;
        for (int idle = 0; received < kWorkers * kFrames && idle < 50;) {
            ReadEvent event;
            const int result = rig.List().WaitAndTake(100, event);
            if (result != 1) {
                ++idle;
                continue;
            }
            got[event.socket].emplace_back(event.body, event.body + event.item->expectedLength);
            rig.Queue().ReleaseItem(event.item);
            ++received;
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 random(w);
            Stream& s = streams[w];
            while (s.fed < s.bytes.size())
                EXPECT_EQ(rig.Feed(s.conn, s.Next(1 + random() % 3000)), 1);
        });
    }
    for (auto& worker : workers)
        worker.join();
    reader.join();
    for (auto& s : streams)
        EXPECT_EQ(got[&s.conn], s.bodies);
    EXPECT_EQ(rig.Queue().ItemsInUse(), 0u);
    EXPECT_EQ(rig.Queue().BodyUnitsInUse(), 0u);
}

} // namespace
} // namespace kx
