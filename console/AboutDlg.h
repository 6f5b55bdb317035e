#pragma once

#include <QDialog>

namespace kx {

// The About box (template 100), shown modally. User-interface thread only.
class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;
    Q_DISABLE_COPY(CAboutDlg)
};

} // namespace kx
