#pragma once

#include "relay/ui/PanelDlg.h"

#include <QBasicTimer>
#include <QImage>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class QByteArray;
class QMouseEvent;
class QPointF;

namespace kx {

struct DecodedImage;
struct QuestionRecord;

// The image panel (template 131) between the waiting list and the control panel. On each change of
// the current question it decodes every frame of the question's image container once into a
// ready-to-draw image, saves the frames as JPEG pictures when saving is switched on, and animates
// them with the container's delay. A click on the picture puts the pixel position into the answer
// edit; a double click also sends it. It reads the current question from the waiting list and talks
// to the control panel through the panel access points. User-interface thread only.
class CImagePanelDlg : public CPanelDlg {
    Q_OBJECT

public:
    static constexpr int kTemplateId = 131;
    // The background around (and instead of) the picture.
    static constexpr QRgb kBackground = qRgb(212, 208, 200);

    CImagePanelDlg();
    ~CImagePanelDlg() override;
    Q_DISABLE_COPY(CImagePanelDlg)

    // WM_CURRENT_CHANGED: drops the frames shown and decodes (and saves) those of the current question.
    void LoadCurrentQuestion();
    // Stops the animation, deletes every frame and zeroes the four frame fields.
    void ReleaseFrames();
    // The animation timer's tick: the next frame (after the last, the first) and a repaint.
    void OnFrameTimer();

    int FrameCount() const { return m_frameCount; }
    int FrameDelay() const { return m_frameDelay; }
    int CurrentFrame() const { return m_currentFrame; }
    // Frame i as drawn (a null image for a frame that did not decode, or out of range).
    QImage Frame(int index) const;
    bool IsFrameTimerActive() const { return m_frameTimer.isActive(); }

    // Test seams. Where the folder "pic" is made (the executable's directory when empty) and the
    // local time that names saved pictures (the clock when null). User-interface thread.
    using LocalTimeSource = std::tm (*)();
    static void SetPictureBaseDirectory(const std::string& directory);
    static void SetLocalTimeSource(LocalTimeSource source);
    // Full path a picture saved at `time` gets.
    static std::string PicturePath(const std::tm& time);

protected:
    void WindowProc(CWindowMessageEvent& message) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    // One frame fresh from the decoder: saved when saving is on (an empty image leaves an empty
    // file), then made into the frame's image, which takes the decoded pixels over.
    QImage DecodeFrame(DecodedImage& decoded);
    void SavePicture(const DecodedImage& decoded) const;
    // The shown frame, or null when there is none or it did not decode.
    const QImage* ShownFrame() const;
    // Steps 1 to 3 shared by both clicks: the coordinate text when the click counts, with the question.
    bool CoordinateAt(const QPointF& position, QByteArray& text, QuestionRecord& question) const;

    std::vector<QImage> m_frames; // the frame table; empty while nothing is shown
    std::int32_t m_frameCount = 0;
    std::int32_t m_frameDelay = 0;
    std::int32_t m_currentFrame = 0;
    QBasicTimer m_frameTimer; // FrameTimer: runs only for more than one frame and a positive delay
};

} // namespace kx
