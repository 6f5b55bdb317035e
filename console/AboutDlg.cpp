#include "console/AboutDlg.h"

#include "relay/ui/DialogTemplate.h"

#include <QLabel>
#include <QPushButton>

namespace kx {

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("100"));
    setFont(ConsoleFont());
    setWindowTitle(QString::fromUtf8("关于Kexo答题器"));
    const CDialogUnits units(font());
    setFixedSize(units.ToPixelsX(235), units.ToPixelsY(55));

    auto* name = new QLabel(QString::fromUtf8("Kexo答题器 v1.0 版"), this);
    name->setGeometry(units.ToPixels(40, 10, 119, 8));
    auto* second = new QLabel(QString::fromUtf8("版权所有 (C) 2024"), this);
    second->setGeometry(units.ToPixels(40, 25, 119, 8));

    auto* ok = new QPushButton(QString::fromUtf8("确定"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->setGeometry(units.ToPixels(178, 34, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

CAboutDlg::~CAboutDlg() = default;

} // namespace kx
