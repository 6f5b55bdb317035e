#include "relay/ui/MessageNotifier.h"

#include <QMessageBox>
#include <QPushButton>

namespace kx {

namespace {

class CBoxNotifier final : public CMessageNotifier {
public:
    void ShowMessage(QWidget* parent, const QString& text) override
    {
        QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kAppName), text, QMessageBox::Ok, parent);
        box.exec();
    }
    bool Confirm(QWidget* parent, const QString& text) override
    {
        QMessageBox box(
            QMessageBox::Question, QString::fromUtf8(kAppName), text, QMessageBox::Yes | QMessageBox::No, parent);
        box.button(QMessageBox::Yes)->setText(QString::fromUtf8("是(&Y)"));
        box.button(QMessageBox::No)->setText(QString::fromUtf8("否(&N)"));
        box.setDefaultButton(QMessageBox::No); // an Enter typed on the way must not reject
        return box.exec() == QMessageBox::Yes;
    }
};

// Process-wide: every panel shows its boxes through it; tests put one of their own in its place.
struct NotifierSlot {
    CBoxNotifier boxes;
    CMessageNotifier* current = &boxes;
};

NotifierSlot g_notifier;

} // namespace

CMessageNotifier& MessageNotifier()
{
    return *g_notifier.current;
}

void SetMessageNotifier(CMessageNotifier* notifier)
{
    g_notifier.current = notifier ? notifier : &g_notifier.boxes;
}

} // namespace kx
