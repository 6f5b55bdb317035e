#include "crash/CrashNoticeBox.h"

#include <QApplication>
#include <QMessageBox>

namespace kx {

std::unique_ptr<QMessageBox> MakeCrashNoticeBox(const char* utf8Text)
{
    auto box = std::make_unique<QMessageBox>(
        QMessageBox::NoIcon, QString(), QString::fromUtf8(utf8Text), QMessageBox::Ok, nullptr);
    box->setDefaultButton(QMessageBox::Ok);
    return box;
}

void ShowCrashNoticeBox(const char* utf8Text)
{
    // No program name either: Qt would put it in the empty caption's place.
    int argc = 1;
    char name[] = "";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    MakeCrashNoticeBox(utf8Text)->exec();
}

} // namespace kx
