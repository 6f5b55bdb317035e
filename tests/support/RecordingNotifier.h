#pragma once

#include "relay/ui/MessageNotifier.h"

#include <QStringList>

namespace kx::test {

// Records message boxes instead of showing them, and answers questions with `confirm`.
// User-interface thread only.
class CRecordingNotifier : public CMessageNotifier {
public:
    QStringList messages;
    QStringList questions;
    bool confirm = false;
    void ShowMessage(QWidget*, const QString& text) override { messages << text; }
    bool Confirm(QWidget*, const QString& text) override
    {
        questions << text;
        return confirm;
    }
};

} // namespace kx::test
