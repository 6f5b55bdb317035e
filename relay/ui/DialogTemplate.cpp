/*
 * Converts dialog-template coordinates into pixels for a font. The constructor measures the font
 * once into a horizontal and a vertical base, and each conversion scales by that base with rounded
 * integer arithmetic. ToPixels converts both corners of a rectangle and takes their difference, so
 * a size follows from the rounded positions.
 */
#include "relay/ui/DialogTemplate.h"

#include <QFontMetrics>
#include <QStringList>

namespace kx {

namespace {

// a * b / c rounded half away from zero, as the platform's MulDiv.
int MulDiv(int a, int b, int c)
{
    // The product is taken in 64 bits so that units times base cannot overflow int before the
    // division.
    long long product = static_cast<long long>(a) * b;
    long long half = c / 2;
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

} // namespace

QFont ConsoleFont()
{
    QFont font;
    font.setFamilies(QStringList {QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPointSize(9);
    return font;
}

CDialogUnits::CDialogUnits(const QFont& font)
{
    QFontMetrics metrics(font);
    int width = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The width of 52 letters over 26 is twice the average, and adding 1 before halving rounds it:
    // a total of 364 px gives 14, then (14 + 1) / 2 = 7.
    m_baseX = (width / 26 + 1) / 2;
    m_baseY = metrics.height();
    if (m_baseX <= 0)
        m_baseX = 1;
    if (m_baseY <= 0)
        m_baseY = 1;
}

int CDialogUnits::ToPixelsX(int units) const
{
    // Four units per base: with base 7, 10 units is 70 / 4 = 17.5, rounded to 18.
    return MulDiv(units, m_baseX, 4);
}

int CDialogUnits::ToPixelsY(int units) const
{
    return MulDiv(units, m_baseY, 8);
}

QRect CDialogUnits::ToPixels(int x, int y, int cx, int cy) const
{
    // Converted as corners, so adjacent controls stay adjacent.
    int left = ToPixelsX(x);
    int top = ToPixelsY(y);
    return QRect(left, top, ToPixelsX(x + cx) - left, ToPixelsY(y + cy) - top);
}

} // namespace kx
