#pragma once

#include <QFont>
#include <QRect>
#include <cstddef>

namespace kx {

// The kinds of control the console's dialog templates hold.
enum class ControlKind {
    Label,
    GroupBox,
    CheckBox,
    RadioButton, // ticks itself
    PushButton,
    Edit,
    ReadOnlyEdit,
    DigitsEdit, // only digits can be typed
    LogEdit, // read-only, multi-line, vertical scroll bar
    DropDownList, // not editable, vertical scroll bar
    ListBox, // both scroll bars always shown
};

enum ControlFlag : unsigned {
    kControlDisabled = 1u,
};

// One control of a template: its id (also its objectName), caption (UTF-8), position and
// size in dialog units, and its state.
struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* caption;
    int x, y, cx, cy;
    unsigned flags;
};

// A panel's template: a child window without caption, of cx x cy dialog units.
struct DialogTemplate {
    int id;
    int cx, cy;
    bool clientEdge; // a sunken edge around the client area
    const ControlTemplate* controls;
    std::size_t count;
};

// The console's font: "SimSun", else an installed CJK font, 9 points.
QFont ConsoleFont();

// Dialog units of a font: one unit is a quarter of the average character width (taken over
// the 52 Latin letters, as the dialog manager does) horizontally and an eighth of the
// character height vertically. Any thread; the metrics are read at construction.
class CDialogUnits {
public:
    explicit CDialogUnits(const QFont& font);
    CDialogUnits(int baseX, int baseY)
        : m_baseX(baseX)
        , m_baseY(baseY)
    {
    }

    int BaseX() const { return m_baseX; }
    int BaseY() const { return m_baseY; }
    int ToPixelsX(int units) const;
    int ToPixelsY(int units) const;
    QRect ToPixels(int x, int y, int cx, int cy) const;

private:
    int m_baseX;
    int m_baseY;
};

} // namespace kx
