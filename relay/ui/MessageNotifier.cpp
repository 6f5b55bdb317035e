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

CBoxNotifier g_boxNotifier;
CMessageNotifier* g_notifier = &g_boxNotifier;

} // namespace

CMessageNotifier& MessageNotifier()
{
    return *g_notifier;
}

void SetMessageNotifier(CMessageNotifier* notifier)
{
    g_notifier = notifier ? notifier : &g_boxNotifier;
}

} // namespace kx
