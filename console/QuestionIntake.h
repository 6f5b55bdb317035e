#pragma once

#include "platform/ThreadCheck.h"
#include "relay/QuestionInbox.h"

#include <QObject>
#include <vector>

namespace kx {

class CAnswerRoute;
class CQuestionQueue;

// Takes what the server run hands over into the queue on the user-interface thread: the run puts
// questions and losses into the intake's inbox from its threads, the intake is woken once per
// batch and takes them in by slices of its time (kSliceMs), so a burst of thousands never holds a
// key or a paint back for longer than a slice. User-interface thread, except the inbox.
class CQuestionIntake : public QObject {
    Q_OBJECT

public:
    static constexpr int kSliceMs = 4;
    static constexpr int kLeastPerSlice = 16; // taken in a slice however slow the machine

    explicit CQuestionIntake(CQuestionQueue& queue);
    ~CQuestionIntake() override;
    Q_DISABLE_COPY(CQuestionIntake)

    // The sink the run is built with. Its items go to the queue with `route`, where their answers go.
    CQuestionSink& Sink() { return m_inbox; }
    void SetRoute(CAnswerRoute* route);

    // Takes in everything queued so far, at once (tests, benchmarks, shutdown).
    void TakeAll();

signals:
    // The number of questions out with the splitting target changed.
    void OutWithTargetChanged(int count);

protected:
    bool event(QEvent* event) override;

private:
    // Takes in one slice; asks for another turn when some are left.
    void TakeSlice();
    void Apply(InboxItem& item);

    CThreadOwner m_uiThread {"user-interface thread"};
    CQuestionQueue& m_queue;
    CAnswerRoute* m_route = nullptr;
    CQuestionInbox m_inbox;
    std::vector<InboxItem> m_taken;
};

} // namespace kx
