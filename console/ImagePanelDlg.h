#pragma once

#include "relay/ui/PanelDlg.h"

namespace kx {

// The image panel (template 131) between the waiting list and the control panel, where the
// current question's picture is shown. User-interface thread only.
class CImagePanelDlg : public CPanelDlg {
    Q_OBJECT

public:
    static constexpr int kTemplateId = 131;

    CImagePanelDlg();
    ~CImagePanelDlg() override;
    Q_DISABLE_COPY(CImagePanelDlg)

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kx
