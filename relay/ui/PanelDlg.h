#pragma once

#include "platform/ThreadCheck.h"
#include "relay/ui/DialogTemplate.h"

#include <QFrame>
#include <memory>

namespace kx {

class CWindowMessageEvent;

// Base of the console's four panels: a modeless child "dialog" built from a template.
// Constructed without a parent and without controls (so its access point can be published
// first), then created as a child of the view. Enter and Escape never close it; Enter on a push
// button presses it. It is deleted with its parent. User-interface thread only.
class CPanelDlg : public QFrame {
    Q_OBJECT

public:
    explicit CPanelDlg(const DialogTemplate& dialogTemplate);
    ~CPanelDlg() override;
    Q_DISABLE_COPY(CPanelDlg)

    // Builds the controls of the template, runs OnInitDialog and shows the panel as a child
    // of parent. false (and nothing built) when the panel has been created already.
    bool Create(QWidget* parent);

    // The control with that id (also inside a group of its own), or null.
    QWidget* Control(int id) const;
    template<class T> T* Control(int id) const { return qobject_cast<T*>(Control(id)); }

    int TemplateId() const { return m_template.id; }
    const CDialogUnits& Units() const { return *m_units; }

    // The panel's outer size as its template gives it (edge included).
    QSize TemplateSize() const;

protected:
    // Checks (in builds that check thread contracts) that the caller runs on the user-interface
    // thread, the one that constructed the panel.
    void AssertUiThread(kx::SCallSite where = kx::SCallSite::Here()) const
    {
        m_uiThread.AssertCurrent(where);
    }

    // After the controls exist; the panel is not shown yet.
    virtual void OnInitDialog() { }
    // A private window message posted to the panel. The event is deleted afterwards, and with it
    // what it carries.
    virtual void WindowProc(CWindowMessageEvent& message);

    bool event(QEvent* event) override;
    // Subclasses that filter events of their own pass the rest on here.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BuildControls();

    CThreadOwner m_uiThread {"user-interface thread"};
    const DialogTemplate& m_template;
    std::unique_ptr<CDialogUnits> m_units;
    bool m_created = false;
};

} // namespace kx
