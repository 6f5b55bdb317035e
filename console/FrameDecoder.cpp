#include "console/FrameDecoder.h"

#include "console/ImageFrames.h"
#include "console/ImagePlacement.h"
#include "platform/ThreadSignalStack.h"
#include "platform/media/JpegCodec.h"

#include <QCoreApplication>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kx {

namespace {

void ReleasePixels(void* pixels)
{
    delete static_cast<std::vector<std::uint32_t>*>(pixels);
}

// Hands the decoded pixels to a QImage without copying them; the image frees them.
QImage TakeImage(DecodedImage& decoded)
{
    if (decoded.IsEmpty())
        return QImage();
    auto* pixels = new (std::nothrow) std::vector<std::uint32_t>(std::move(decoded.pixels));
    if (!pixels)
        return QImage();
    QImage image(reinterpret_cast<const uchar*>(pixels->data()), decoded.width, decoded.height,
        static_cast<qsizetype>(decoded.width) * 4, QImage::Format_RGB32, &ReleasePixels, pixels);
    if (image.isNull()) // the image was refused and will not call the release
        delete pixels;
    return image;
}

// Pictures one second may name before the rest of that second's pictures are lost.
constexpr int kMaxPicturesPerName = 10000;

// A name for a picture taken at `time` that no file has yet, made as an empty file of its own so
// that no other picture takes it: the time's name for the first picture of that second, then "-2",
// "-3", ...; empty when none could be made.
std::string ClaimPicturePath(const std::string& folder, const std::tm& time)
{
    for (int n = 1; n <= kMaxPicturesPerName; ++n) {
        std::string path = CFrameDecoder::PicturePath(folder, time, n);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST)
            return {};
    }
    return {};
}

// A frame fresh from the decoder as a picture file; an empty image leaves an empty file. A folder
// or file that cannot be made loses the picture without a word. The path when the picture was
// written whole, else empty.
std::string SavePicture(const DecodedImage& decoded, const FrameDecodeJob& job)
{
    ::mkdir(job.pictureFolder.c_str(), 0777); // an existing folder is fine
    std::string path = ClaimPicturePath(job.pictureFolder, job.localTime());
    if (path.empty() || EncodeJpegFile(decoded, path, kJpegSaveQuality) != JpegWriteResult::Written)
        path.clear();
    return path;
}

// Each frame at its shown size, while the prepared pixels stay within kMaxShownPixels.
std::vector<QImage> PrepareShownFrames(const std::vector<QImage>& frames, const FrameDecodeJob& job)
{
    std::vector<QImage> shown(frames.size());
    std::uint64_t pixels = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const QImage& frame = frames[i];
        if (frame.isNull())
            continue;
        const FrameView view
            = PlaceFrame(job.viewSize.width(), job.viewSize.height(), frame.width(), frame.height(), job.fit);
        const std::uint64_t size = std::uint64_t(view.width) * std::uint64_t(view.height);
        if (!view.IsScaled() || pixels + size > kMaxShownPixels)
            continue;
        shown[i] = ScaleFrameToView(frame, view);
        pixels += size;
    }
    return shown;
}

} // namespace

QImage ScaleFrameToView(const QImage& frame, const FrameView& view)
{
    if (frame.isNull() || !view.IsScaled() || view.width <= 0 || view.height <= 0)
        return QImage();
    const bool up = view.width >= view.frameWidth && view.height >= view.frameHeight;
    return frame.scaled(
        view.width, view.height, Qt::IgnoreAspectRatio, up ? Qt::FastTransformation : Qt::SmoothTransformation);
}

CDecodedFramesEvent::CDecodedFramesEvent(
    std::uint64_t ticket, std::vector<QImage> frames, std::vector<QImage> shown, QSize shownFor)
    : QEvent(EventType())
    , m_ticket(ticket)
    , m_frames(std::move(frames))
    , m_shown(std::move(shown))
    , m_shownFor(shownFor)
{
}

CDecodedFramesEvent::~CDecodedFramesEvent() = default;

QEvent::Type CDecodedFramesEvent::EventType()
{
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

CFrameDecoder::CFrameDecoder(QObject* receiver)
    : m_receiver(receiver)
    , m_thread(&CFrameDecoder::Run, this)
{
}

CFrameDecoder::~CFrameDecoder()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_stop.store(true);
    }
    m_wake.notify_one();
    m_thread.join();
}

std::string CFrameDecoder::PicturePath(const std::string& folder, const std::tm& time, int n)
{
    char name[112]; // room for any int in each field
    std::snprintf(name, sizeof name, "%04d-%02d-%02d-%02d-%02d-%02d", time.tm_year + 1900, time.tm_mon + 1,
        time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
    return folder + "/" + name + (n > 1 ? "-" + std::to_string(n) : std::string()) + ".jpg";
}

void CFrameDecoder::Decode(FrameDecodeJob job)
{
    std::vector<std::uint64_t> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_jobs.begin(); it != m_jobs.end();) {
            if (it->pictureFolder.empty()) {
                dropped.push_back(it->ticket);
                it = m_jobs.erase(it);
            } else {
                ++it;
            }
        }
        m_latest.store(job.ticket);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
    for (std::uint64_t ticket : dropped)
        PostResult(ticket, {});
}

void CFrameDecoder::Run()
{
    PrepareThreadSignalStack();
    for (;;) {
        FrameDecodeJob job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        std::vector<QImage> frames = DecodeJob(job);
        if (m_stop.load())
            return;
        std::vector<QImage> shown;
        if (!frames.empty() && !job.viewSize.isEmpty()) {
            try {
                shown = PrepareShownFrames(frames, job);
            } catch (const std::bad_alloc&) {
                shown.clear(); // the panel scales them as it paints
            }
        }
        PostResult(job.ticket, std::move(frames), std::move(shown), job.viewSize);
    }
}

std::vector<QImage> CFrameDecoder::DecodeJob(const FrameDecodeJob& job)
{
    const bool saving = !job.pictureFolder.empty() && job.localTime;
    auto superseded = [&] { return m_latest.load() != job.ticket; };
    std::vector<QImage> frames;
    try {
        frames.reserve(job.frames.size());
    } catch (const std::bad_alloc&) {
        return {};
    }
    std::string savedPath;
    DecodeWalkedFrames(
        job.payload.get(), job.length, job.frames,
        [&](std::size_t, DecodedImage& decoded) {
            if (saving) {
                if (std::string path = SavePicture(decoded, job); !path.empty())
                    savedPath = std::move(path);
            }
            frames.push_back(TakeImage(decoded));
        },
        [&] { return !m_stop.load() && (saving || !superseded()); });
    if (!savedPath.empty() && job.saved)
        job.saved(savedPath.substr(savedPath.rfind('/') + 1));
    if (superseded())
        frames.clear(); // nobody shows them
    return frames;
}

void CFrameDecoder::PostResult(
    std::uint64_t ticket, std::vector<QImage> frames, std::vector<QImage> shown, QSize shownFor)
{
    QCoreApplication::postEvent(
        m_receiver, new CDecodedFramesEvent(ticket, std::move(frames), std::move(shown), shownFor));
}

} // namespace kx
