#pragma once

#include "relay/ui/MessageNotifier.h"

#include <QStringList>

namespace kx::test {

// Records message boxes instead of showing them. User-interface thread only.
class CRecordingNotifier : public CMessageNotifier {
public:
    QStringList messages;
    void ShowMessage(QWidget*, const QString& text) override { messages << text; }
};

} // namespace kx::test
