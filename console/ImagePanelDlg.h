#pragma once

#include "console/ImagePlacement.h"
#include "console/PointResult.h"
#include "console/StationSetup.h"
#include "relay/Question.h"
#include "relay/ui/PanelDlg.h"

#include <QBasicTimer>
#include <QImage>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QByteArray;
class QMouseEvent;
class QPointF;

namespace kx {

class CFrameDecoder;
class CDecodedFramesEvent;
struct FrameDecodeJob;
struct ImageContainer;
class CJournal;
class CPictureSettings;

// The image panel (template 131) between the waiting list and the control panel. For each question
// it is told to show, it walks the question's image container and has every frame decoded once into
// a ready-to-draw image, off the user-interface thread (saved as JPEG pictures there when saving is
// switched on) and prepared at the size it is shown: fitted to the panel (FitFrame) unless cfg.ini
// says Fit=0, which keeps every frame at its own size (ImagePlacement). The frames are shown and
// animated with the container's delay when they arrive. A click or double click on the picture is
// told outward (PointChosen) as the pixel position in the frame's own pixels, and the panel is told
// what became of it: the first point of a two-point answer is marked until it is sent or taken back,
// the points sent are shown for a moment. A picture that cannot be shown is replaced by a short
// notice. User-interface thread only.
class CImagePanelDlg : public CPanelDlg {
    Q_OBJECT

public:
    static constexpr int kTemplateId = 131;
    // The background around (and instead of) the picture.
    static constexpr QRgb kBackground = qRgb(212, 208, 200);
    // The cross on the first point of a two-point answer, and on the points just sent.
    static constexpr QRgb kMarkColour = qRgb(230, 0, 0);
    static constexpr QRgb kSentColour = qRgb(0, 190, 60);
    // Shown in place of a picture that cannot be shown (it did not decode, was refused for its size,
    // or the question holds none).
    static constexpr const char* kNoPictureText = "图片无法显示";
    static constexpr QRgb kNoticeColour = qRgb(90, 90, 90);
    // How long the points just sent are shown.
    static constexpr int kSentFlashMs = 400;

    // setup: where pictures are saved and the clock that names them.
    explicit CImagePanelDlg(const StationSetup& setup);
    ~CImagePanelDlg() override;
    Q_DISABLE_COPY(CImagePanelDlg)

    // The switches it reads when a question is shown (not owned; null: no saving, frames fitted),
    // and the journal saved pictures are noted in (not owned; null: none). Set by the view.
    void SetPictureSettings(const CPictureSettings* settings);
    void SetJournal(CJournal* journal);

    // The question on screen changed: drops the frames shown, logs the container's header and hands
    // the frames of the question (null: none) to the decoder; they are shown when they arrive.
    void ShowQuestion(const QuestionPtr& question);
    // What became of the point last chosen (PointChosen).
    void PointTaken(PointResult result);
    // The question that comes next (null: none): its frames are decoded now, so that they are on
    // screen the moment it is shown. Nothing is logged, saved or journalled for it until then.
    void Prefetch(const QuestionPtr& question);
    // The question whose frames are ready ahead (0: none, or still decoding).
    QuestionId ReadyAhead() const { return m_ahead && m_ahead->ready ? m_ahead->question : 0; }
    // Stops the animation, deletes every frame and zeroes the four frame fields; a decode still under
    // way for them is no longer shown.
    void ReleaseFrames();
    // Whether a decode result has yet to arrive.
    bool IsDecoding() const { return m_decodesPending > 0; }
    // The animation timer's tick: the next frame (after the last, the first) and a repaint.
    void OnFrameTimer();
    // Escape: the first point's cross goes (the answer group takes the point back).
    void ClearPoints();

    int FrameCount() const { return m_frameCount; }
    int FrameDelay() const { return m_frameDelay; }
    int CurrentFrame() const { return m_currentFrame; }
    // Frame i as decoded (a null image for a frame that did not decode, or out of range).
    QImage Frame(int index) const;
    // Where and at what size the shown frame is drawn in the panel as it is now; nothing while no
    // frame with a picture is shown.
    std::optional<FrameView> ShownView() const;
    // Frame i as prepared at its shown size for the panel's size of the last paint (a null image when
    // that frame is shown unscaled or was not prepared).
    QImage PreparedFrame(int index) const;
    // The frame pixel of a double-coordinate answer's first point while it waits for the second.
    std::optional<PixelPoint> FirstPoint() const { return m_firstPoint; }
    // The client points of the answer just sent while they are shown (kSentFlashMs).
    const std::vector<PixelPoint>& SentPoints() const { return m_sentPoints; }
    // Whether the panel shows kNoPictureText: a question is current, its frames have arrived (or it
    // has none to decode), and the frame to show has no picture.
    bool IsShowingNotice() const;
    // Whether frames are fitted to the panel: cfg.ini's Fit as the control panel read it, on without one.
    bool IsFitOn() const;
    bool IsFrameTimerActive() const { return m_frameTimer.isActive(); }

    // The folder "pic" where saved pictures go, and the full path the first picture saved at `time` gets.
    const std::string& PictureFolder() const { return m_pictureFolder; }
    std::string PicturePath(const std::tm& time) const;

signals:
    // The operator clicked (or double-clicked) the picture of question `id` at frame pixel "x,y".
    void PointChosen(QuestionId id, const QByteArray& text, bool doubleClick);

protected:
    void customEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    // The decoded frames of the question on screen: shown, and animated when there are several.
    void ShowFrames(std::vector<QImage> frames, std::vector<QImage> shown, QSize shownFor);
    bool IsSaveOn() const;
    // A job for the question's frames (a fresh ticket), prepared for the panel as it is now.
    FrameDecodeJob JobFor(const Question& question, const ImageContainer& container);
    // The job saves its pictures for the question, noted in the journal.
    void SaveWith(FrameDecodeJob& job, const Question& question) const;
    // With saving on, the frames on screen that were decoded ahead are saved now, once.
    void SaveShownFrames();
    // The shown frame as prepared for view, made now (once per panel size) when the decoder did not;
    // null when it must be scaled as it is painted (beyond kMaxShownPixels).
    const QImage* FrameToDraw(const QImage& frame, const FrameView& view);
    // The shown frame, or null when there is none or it did not decode.
    const QImage* ShownFrame() const;
    // Both clicks: the frame pixel under the pointer and its coordinate text, when a picture is shown there.
    bool CoordinateAt(const QPointF& position, QByteArray& text, PixelPoint& pixel) const;
    void ChoosePoint(const QPointF& position, bool doubleClick);
    void ShowSentPoints(std::vector<PixelPoint> points);

    std::vector<QImage> m_frames; // the frame table; empty while nothing is shown
    std::vector<QImage> m_shown; // the frames at their shown size in a client area of m_shownFor
    QSize m_shownFor;
    std::uint64_t m_shownPixels = 0; // held in m_shown
    std::int32_t m_frameCount = 0;
    std::int32_t m_frameDelay = 0;
    std::int32_t m_currentFrame = 0;
    QBasicTimer m_frameTimer; // FrameTimer: runs only for more than one frame and a positive delay
    std::uint64_t m_ticket = 0; // of the frames on screen or due; a result with another ticket is not shown
    std::uint64_t m_lastTicket = 0; // the last ticket given out
    // The question that comes next, decoded ahead: its job's ticket and, once back, its frames.
    struct Ahead {
        QuestionId question = 0;
        std::uint64_t ticket = 0;
        bool ready = false;
        std::vector<QImage> frames;
        std::vector<QImage> shown;
        QSize shownFor;
    };
    std::optional<Ahead> m_ahead;
    bool m_saveWhenShown = false; // the frames on screen came from ahead and are to be saved once
    std::int32_t m_pendingDelay = 0; // the delay of the container whose frames are being decoded
    int m_decodesPending = 0; // results still to arrive
    QuestionPtr m_question; // the question on screen
    std::string m_pictureFolder;
    std::tm (*m_localTime)();
    const CPictureSettings* m_pictureSettings = nullptr;
    CJournal* m_journal = nullptr;
    // The point last chosen, until the panel is told what became of it: its frame pixel and, for a
    // moment after it is sent, the client points to flash (the picture may have changed by then).
    struct ChosenPoint {
        PixelPoint pixel;
        std::vector<PixelPoint> clientPoints;
    };
    std::optional<ChosenPoint> m_chosen;
    bool m_framesDue = false; // the current question's frames are still being decoded
    std::optional<PixelPoint> m_firstPoint; // frame pixel
    std::vector<PixelPoint> m_sentPoints; // client points
    QBasicTimer m_sentTimer;
    std::unique_ptr<CFrameDecoder> m_decoder;
};

} // namespace kx
