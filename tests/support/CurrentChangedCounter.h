#pragma once

#include "relay/Messages.h"
#include "relay/ui/WindowMessageEvent.h"

#include <QHash>
#include <QObject>

namespace kx::test {

// Counts the WM_CURRENT_CHANGED messages each panel it is installed on receives. User-interface
// thread only.
class CCurrentChangedCounter : public QObject {
public:
    QHash<QObject*, int> counts;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == WindowMessageType(WM_CURRENT_CHANGED))
            ++counts[watched];
        return false;
    }
};

} // namespace kx::test
