/*
 * Builds a panel's controls from its template and routes the panel's events. Construction sets
 * only the font, name and edge. Create works once: it parents and sizes the panel, builds each
 * control at its converted rectangle, runs OnInitDialog and then shows the panel. Control finds
 * controls by the id stored as their object name. event passes each posted window message to
 * WindowProc; a filter on push buttons lets Enter press them, while keyPressEvent swallows Enter
 * and Escape.
 */
#include "relay/ui/PanelDlg.h"

#include "relay/ui/GroupBox.h"
#include "relay/ui/WindowMessageEvent.h"

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>

namespace kx {

namespace {

// The sunken edge takes this many pixels on every side, so controls are shifted in by it and the
// outer size grows by twice it.
constexpr int kClientEdgeWidth = 2;

QWidget* MakeControl(const ControlTemplate& item, QWidget* parent)
{
    const QString caption = QString::fromUtf8(item.caption ? item.caption : "");
    switch (item.kind) {
    case ControlKind::Label: {
        auto* label = new QLabel(caption, parent);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return label;
    }
    case ControlKind::GroupBox:
        return new CGroupBox(caption, parent);
    case ControlKind::CheckBox:
        return new QCheckBox(caption, parent);
    case ControlKind::RadioButton:
        return new QRadioButton(caption, parent);
    case ControlKind::PushButton: {
        auto* button = new QPushButton(caption, parent);
        // Not auto-default, so focus on the button does not make it the target of Enter; the
        // panel's event filter presses it instead.
        button->setAutoDefault(false);
        return button;
    }
    case ControlKind::Edit:
        return new QLineEdit(caption, parent);
    case ControlKind::ReadOnlyEdit: {
        auto* edit = new QLineEdit(caption, parent);
        edit->setReadOnly(true);
        return edit;
    }
    case ControlKind::DigitsEdit: {
        auto* edit = new QLineEdit(caption, parent);
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
        return edit;
    }
    case ControlKind::LogEdit: {
        auto* edit = new QPlainTextEdit(parent);
        edit->setReadOnly(true);
        edit->setUndoRedoEnabled(false);
        edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        return edit;
    }
    case ControlKind::DropDownList: {
        auto* combo = new QComboBox(parent);
        combo->setEditable(false);
        return combo;
    }
    case ControlKind::ListBox: {
        auto* list = new QListView(parent); // its panel gives it the model of its rows
        list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        return list;
    }
    }
    // A kind outside the switch still gets a plain placeholder widget, so BuildControls never
    // receives null.
    return new QWidget(parent);
}

} // namespace

CPanelDlg::CPanelDlg(const DialogTemplate& dialogTemplate)
    : QFrame(nullptr)
    , m_template(dialogTemplate)
    , m_units(std::make_unique<CDialogUnits>(ConsoleFont()))
{
    setFont(ConsoleFont());
    setObjectName(QString::number(dialogTemplate.id));
    if (dialogTemplate.clientEdge) {
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
        setLineWidth(kClientEdgeWidth);
    }
}

CPanelDlg::~CPanelDlg() = default;

QSize CPanelDlg::TemplateSize() const
{
    // Example: 100 units wide with base 7 gives 175 px, plus 4 when the edge is drawn on both
    // sides.
    int edge = m_template.clientEdge ? 2 * kClientEdgeWidth : 0;
    return QSize(m_units->ToPixelsX(m_template.cx) + edge, m_units->ToPixelsY(m_template.cy) + edge);
}

bool CPanelDlg::Create(QWidget* parent)
{
    // A second call returns before touching anything, so controls are never built twice.
    if (m_created)
        return false;
    m_created = true;
    // Parented before showing, so the panel appears as a child of parent rather than as a
    // top-level window.
    setParent(parent);
    resize(TemplateSize());
    BuildControls();
    OnInitDialog();
    show();
    return true;
}

void CPanelDlg::BuildControls()
{
    const int edge = m_template.clientEdge ? kClientEdgeWidth : 0;
    for (std::size_t i = 0; i < m_template.count; ++i) {
        const ControlTemplate& item = m_template.controls[i];
        QWidget* control = MakeControl(item, this);
        control->setObjectName(QString::number(item.id));
        QRect rect = m_units->ToPixels(item.x, item.y, item.cx, item.cy).translated(edge, edge);
        if (item.kind == ControlKind::DropDownList) // the template height includes the drop-down part
            rect.setHeight(std::min(rect.height(), control->sizeHint().height()));
        control->setGeometry(rect);
        // Only the disabled bit of flags is read here.
        control->setEnabled((item.flags & kControlDisabled) == 0);
        if (item.kind == ControlKind::PushButton)
            control->installEventFilter(this); // Enter presses it, as in a dialog
    }
}

QWidget* CPanelDlg::Control(int id) const
{
    return findChild<QWidget*>(QString::number(id));
}

void CPanelDlg::WindowProc(CWindowMessageEvent&) { }

bool CPanelDlg::event(QEvent* event)
{
    // dynamic_cast is tried only for user-range types; other events, and user events of another
    // class, go to QFrame.
    if (event->type() >= QEvent::User) {
        if (auto* message = dynamic_cast<CWindowMessageEvent*>(event)) {
            WindowProc(*message);
            // Returning true marks the message handled; Qt then deletes the posted event and with
            // it what the event owns.
            return true;
        }
    }
    return QFrame::event(event);
}

bool CPanelDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* button = qobject_cast<QPushButton*>(watched);
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (button && button->parent() == this && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
            if (button->isEnabled())
                button->click();
            // The key is eaten even when the button is disabled, so it never reaches the button or
            // the panel.
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void CPanelDlg::keyPressEvent(QKeyEvent* event)
{
    // A dialog would close on these; a panel stays.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QFrame::keyPressEvent(event);
}

} // namespace kx
