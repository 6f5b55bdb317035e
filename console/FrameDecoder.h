#pragma once

#include "relay/ImageContainer.h"
#include "relay/Question.h"

#include <QEvent>
#include <QImage>
#include <QSize>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QObject;

namespace kx {

struct FrameView;

// Pixels of the frames prepared at their shown size that one question may hold (64 MB as RGB32);
// frames beyond it are scaled as they are painted instead, so tiny frames scaled up cannot multiply
// the decode bound.
inline constexpr std::uint64_t kMaxShownPixels = 16'000'000;

// frame at the size view shows it: nearest neighbour when scaled up (crisp whole-factor pixels),
// smoothed when scaled down. A null image when the view does not scale or the frame is null. Any thread.
QImage ScaleFrameToView(const QImage& frame, const FrameView& view);

// One question's frames to decode. It holds the question's payload (shared, read-only), so the
// queue may let the question go meanwhile. A job is one of three kinds: the frames of the question on
// screen (saved as they are decoded when pictureFolder is set), the frames of the question that comes
// next (ahead: decoded before its turn, never saved), or the saving of frames decoded ahead (decoded
// is set: nothing is decoded and no result is posted).
struct FrameDecodeJob {
    std::uint64_t ticket = 0; // comes back with the result, so a result for an older question is told apart
    QuestionId question = 0; // whose frames; comes back with the result
    bool ahead = false;
    std::vector<QImage> decoded; // frames decoded ahead, to be saved
    QuestionBytes payload;
    std::size_t length = 0; // of payload
    std::vector<ImageFrameSpan> frames; // where the walk found them in payload
    std::string pictureFolder; // where each decoded frame is saved as a picture; empty: saving is off
    std::tm (*localTime)() = nullptr; // names the pictures; required when saving
    // Told the file name (in pictureFolder) of the job's last picture written whole, once the job's
    // frames are done; on the decoder thread, so it must only queue. Empty: nobody is told.
    std::function<void(const std::string& fileName)> saved;
    QSize viewSize; // the panel's client size the frames are prepared for; empty: none are prepared
    bool fit = false; // whether they are fitted to it (FitFrame)
};

// The result of one job, posted to the receiver: its frames in container order (a null image for a
// frame that gave no picture), or none when a newer job superseded it; beside them, each frame
// prepared at the size it is shown in a client area of ShownFor() (a null image where the frame is
// not scaled there, or lies beyond kMaxShownPixels). The event owns the images, so a result that is
// never delivered frees them.
class CDecodedFramesEvent : public QEvent {
public:
    CDecodedFramesEvent(std::uint64_t ticket, std::vector<QImage> frames, std::vector<QImage> shown = {},
        QSize shownFor = {}, QuestionId question = 0);
    ~CDecodedFramesEvent() override;
    CDecodedFramesEvent(const CDecodedFramesEvent&) = delete;
    CDecodedFramesEvent& operator=(const CDecodedFramesEvent&) = delete;

    static QEvent::Type EventType();
    std::uint64_t Ticket() const { return m_ticket; }
    QuestionId Question() const { return m_question; }
    std::vector<QImage>& Frames() { return m_frames; }
    std::vector<QImage>& Shown() { return m_shown; }
    QSize ShownFor() const { return m_shownFor; }

private:
    std::uint64_t m_ticket;
    QuestionId m_question;
    std::vector<QImage> m_frames;
    std::vector<QImage> m_shown;
    QSize m_shownFor;
};

// Decodes (and saves) the frames of one question at a time on a thread of its own, and prepares them
// at the size the panel shows them, so that no decode or scaling holds up the window. It keeps at
// most two questions' decodes alive: the one on screen and the one ahead. Jobs for the question on
// screen run before jobs ahead, the rest in the order given; every decoding job posts exactly one
// result to the receiver. A job superseded by a newer one of its kind stops at its next frame unless
// it saves pictures (each question that became current is saved whole), and its result carries no
// frames.
class CFrameDecoder {
public:
    // receiver gets the CDecodedFramesEvent results; it must outlive the decoder. User-interface thread.
    explicit CFrameDecoder(QObject* receiver);
    // Stops the thread after its current frame and joins it; queued jobs post nothing. User-interface
    // thread.
    ~CFrameDecoder();
    CFrameDecoder(const CFrameDecoder&) = delete;
    CFrameDecoder& operator=(const CFrameDecoder&) = delete;

    // Queues job. A job for the question on screen supersedes every such job before it, a job ahead
    // every job ahead before it; superseded queued jobs that save nothing are dropped at once (their
    // empty results posted). User-interface thread.
    void Decode(FrameDecodeJob job);
    // The job ahead with this ticket is now for the question on screen: it runs next, and a newer job
    // ahead no longer supersedes it. User-interface thread.
    void Promote(std::uint64_t ticket);

    // Full path of the n-th picture saved in folder in the second of `time`:
    // "%04d-%02d-%02d-%02d-%02d-%02d.jpg" for the first, with "-n" before ".jpg" for the next ones
    // (the first picture of a second keeps the plain name). Any thread.
    static std::string PicturePath(const std::string& folder, const std::tm& time, int n = 1);

private:
    void Run();
    std::vector<QImage> DecodeJob(const FrameDecodeJob& job);
    void PostResult(const FrameDecodeJob& job, std::vector<QImage> frames, std::vector<QImage> shown = {});
    void SaveDecoded(const FrameDecodeJob& job);
    bool Superseded(const FrameDecodeJob& job) const;

    QObject* const m_receiver;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<FrameDecodeJob> m_jobs; // guarded by m_mutex
    bool m_stopping = false; // guarded by m_mutex
    std::atomic<bool> m_stop {false}; // m_stopping, read between frames without the lock
    std::atomic<std::uint64_t> m_latestShown {0}; // ticket of the newest job for the question on screen
    std::atomic<std::uint64_t> m_latestAhead {0}; // ticket of the newest job ahead
    std::thread m_thread; // last: starts once everything above exists
};

} // namespace kx
