/*
 * Paints a captioned frame by hand. The frame starts half a text line down so that its top edge
 * runs through the caption. The caption is drawn over a patch of window colour that hides the line
 * behind it, and setText repaints at once.
 */
#include "relay/ui/GroupBox.h"

#include <QPainter>

namespace kx {

CGroupBox::CGroupBox(const QString& text, QWidget* parent)
    : QWidget(parent)
    , m_text(text)
{
}

CGroupBox::~CGroupBox() = default;

void CGroupBox::setText(const QString& text)
{
    m_text = text;
    update();
}

void CGroupBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QFontMetrics metrics = fontMetrics();
    const int top = metrics.height() / 2;

    // Etched frame: a dark line with a light one just inside it.
    const QRect frame = rect().adjusted(0, top, -1, -1);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(frame.adjusted(0, 0, -1, -1));
    painter.setPen(palette().color(QPalette::Light));
    painter.drawRect(frame.adjusted(1, 1, 0, 0));

    if (m_text.isEmpty())
        return;
    const int indent = metrics.averageCharWidth();
    // The patch is the text's advance plus 4 px of padding, clipped to leave one average character
    // width free at each side; a box narrower than two indents gets an empty patch.
    const int width = std::min(metrics.horizontalAdvance(m_text) + 4, std::max(0, this->width() - 2 * indent));
    const QRect title(indent, 0, width, metrics.height());
    painter.fillRect(title, palette().window());
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(title.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, m_text);
}

} // namespace kx
