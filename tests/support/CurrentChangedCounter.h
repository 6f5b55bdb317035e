#pragma once

#include "console/WindowDesk.h"

#include <QObject>
#include <vector>

namespace kx::test {

// Notes every change of the question on screen that the window's desk tells its panels (each of the
// three panels is told once per change). User-interface thread only.
class CCurrentChangedCounter : public QObject {
public:
    // Starts counting the desk's changes (from zero).
    void Watch(CWindowDesk& desk)
    {
        changes = 0;
        shown.clear();
        QObject::connect(&desk, &CWindowDesk::CurrentChanged, this, [this](const QuestionPtr& question) {
            ++changes;
            shown.push_back(question ? question->id : 0);
        });
    }

    int changes = 0;
    std::vector<QuestionId> shown; // the questions told, in order; 0: none
};

} // namespace kx::test
