#include "console/FrameDecoder.h"

#include "console/ImageFrames.h"
#include "console/ImagePlacement.h"
#include "platform/ThreadSignalStack.h"
#include "platform/media/JpegCodec.h"

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <cstring>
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

// The pixels of a frame decoded earlier, as the picture coder takes them; empty for a null frame.
DecodedImage PictureOf(const QImage& frame)
{
    DecodedImage picture;
    if (frame.isNull())
        return picture;
    const QImage rgb = frame.format() == QImage::Format_RGB32 ? frame : frame.convertToFormat(QImage::Format_RGB32);
    picture.width = rgb.width();
    picture.height = rgb.height();
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height));
    for (int y = 0; y < picture.height; ++y)
        std::memcpy(picture.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width),
            rgb.constScanLine(y), static_cast<std::size_t>(picture.width) * 4);
    return picture;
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

CDecodedFramesEvent::CDecodedFramesEvent(std::uint64_t ticket, std::vector<QImage> frames, std::vector<QImage> shown,
    QSize shownFor, QuestionId question)
    : QEvent(EventType())
    , m_ticket(ticket)
    , m_question(question)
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
    std::vector<FrameDecodeJob> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool saveOnly = !job.decoded.empty();
        if (!saveOnly) {
            (job.ahead ? m_latestAhead : m_latestShown).store(job.ticket);
            // Queued jobs superseded now that save nothing are of no use any more.
            for (auto it = m_jobs.begin(); it != m_jobs.end();) {
                if (it->decoded.empty() && it->pictureFolder.empty() && Superseded(*it)) {
                    dropped.push_back(std::move(*it));
                    it = m_jobs.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // The question on screen goes before the one ahead.
        auto at = m_jobs.end();
        if (!job.ahead && !saveOnly)
            at = std::find_if(m_jobs.begin(), m_jobs.end(), [](const FrameDecodeJob& queued) { return queued.ahead; });
        m_jobs.insert(at, std::move(job));
    }
    m_wake.notify_one();
    for (const FrameDecodeJob& gone : dropped)
        PostResult(gone, {});
}

void CFrameDecoder::Promote(std::uint64_t ticket)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_latestShown.store(ticket);
        const auto queued = std::find_if(
            m_jobs.begin(), m_jobs.end(), [ticket](const FrameDecodeJob& job) { return job.ticket == ticket; });
        if (queued != m_jobs.end() && queued != m_jobs.begin()) {
            FrameDecodeJob job = std::move(*queued);
            m_jobs.erase(queued);
            m_jobs.push_front(std::move(job));
        }
    }
    m_wake.notify_one();
}

bool CFrameDecoder::Superseded(const FrameDecodeJob& job) const
{
    return job.ticket != m_latestShown.load() && job.ticket != m_latestAhead.load();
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
        if (!job.decoded.empty()) {
            SaveDecoded(job);
            continue;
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
        PostResult(job, std::move(frames), std::move(shown));
    }
}

std::vector<QImage> CFrameDecoder::DecodeJob(const FrameDecodeJob& job)
{
    const bool saving = !job.pictureFolder.empty() && job.localTime;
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
        [&] { return !m_stop.load() && (saving || !Superseded(job)); });
    if (!savedPath.empty() && job.saved)
        job.saved(savedPath.substr(savedPath.rfind('/') + 1));
    if (Superseded(job))
        frames.clear(); // nobody shows them
    return frames;
}

void CFrameDecoder::SaveDecoded(const FrameDecodeJob& job)
{
    if (job.pictureFolder.empty() || !job.localTime)
        return;
    std::string savedPath;
    for (const QImage& frame : job.decoded) {
        if (m_stop.load())
            return;
        DecodedImage picture;
        try {
            picture = PictureOf(frame);
        } catch (const std::bad_alloc&) {
            continue; // this picture is lost, as one that does not encode
        }
        if (std::string path = SavePicture(picture, job); !path.empty())
            savedPath = std::move(path);
    }
    if (!savedPath.empty() && job.saved)
        job.saved(savedPath.substr(savedPath.rfind('/') + 1));
}

void CFrameDecoder::PostResult(const FrameDecodeJob& job, std::vector<QImage> frames, std::vector<QImage> shown)
{
    QCoreApplication::postEvent(m_receiver,
        new CDecodedFramesEvent(job.ticket, std::move(frames), std::move(shown), job.viewSize, job.question));
}

} // namespace kx
