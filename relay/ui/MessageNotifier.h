#pragma once

#include <QString>

class QWidget;

namespace kx {

// Where the console's message boxes go. The default shows a modal box with an OK button;
// tests install their own to observe and dismiss them. User-interface thread only.
class CMessageNotifier {
public:
    CMessageNotifier() = default;
    virtual ~CMessageNotifier() = default;
    CMessageNotifier(const CMessageNotifier&) = delete;
    CMessageNotifier& operator=(const CMessageNotifier&) = delete;

    // Shows text with the application's name as caption and returns when it is dismissed.
    virtual void ShowMessage(QWidget* parent, const QString& text) = 0;
    // Asks text as a yes-or-no question (no is the default button) and returns whether the operator
    // said yes.
    virtual bool Confirm(QWidget* parent, const QString& text) = 0;
};

// The application's name, the caption of every message box.
inline constexpr const char* kAppName = "kx_faq_server";

// The notifier in use (the default one unless another is installed).
CMessageNotifier& MessageNotifier();

// Installs notifier (not owned) or, with nullptr, the default again.
void SetMessageNotifier(CMessageNotifier* notifier);

} // namespace kx
