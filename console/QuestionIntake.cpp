#include "console/QuestionIntake.h"

#include "queue/QuestionQueue.h"
#include "relay/AnswerRoute.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>

namespace kx {

namespace {

// The intake's turn to take in what waits in its inbox.
QEvent::Type TakeEvent()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

} // namespace

CQuestionIntake::CQuestionIntake(CQuestionQueue& queue)
    : m_queue(queue)
    , m_inbox([this] { QCoreApplication::postEvent(this, new QEvent(TakeEvent())); })
{
}

CQuestionIntake::~CQuestionIntake() = default;

void CQuestionIntake::SetRoute(CAnswerRoute* route)
{
    m_uiThread.AssertCurrent();
    m_route = route;
}

bool CQuestionIntake::event(QEvent* event)
{
    if (event->type() != TakeEvent())
        return QObject::event(event);
    TakeSlice();
    return true;
}

void CQuestionIntake::Apply(InboxItem& item)
{
    switch (item.kind) {
    case InboxItem::Kind::Arrived:
        if (m_route)
            m_queue.Add(std::move(item.question), *m_route);
        break;
    case InboxItem::Kind::Gone:
        m_queue.Remove(item.id, JournalOutcome::Gone);
        break;
    case InboxItem::Kind::OutWithTarget:
        emit OutWithTargetChanged(item.count);
        break;
    }
}

void CQuestionIntake::TakeSlice()
{
    m_uiThread.AssertCurrent();
    QElapsedTimer slice;
    slice.start();
    bool more = true;
    while (more) {
        m_taken.clear();
        more = m_inbox.Take(m_taken, kLeastPerSlice);
        for (InboxItem& item : m_taken)
            Apply(item);
        if (more && slice.elapsed() >= kSliceMs) {
            // The rest in a turn of its own, after what came meanwhile.
            QCoreApplication::postEvent(this, new QEvent(TakeEvent()));
            return;
        }
    }
}

void CQuestionIntake::TakeAll()
{
    m_uiThread.AssertCurrent();
    for (bool more = true; more;) {
        m_taken.clear();
        more = m_inbox.Take(m_taken, kLeastPerSlice);
        for (InboxItem& item : m_taken)
            Apply(item);
    }
}

} // namespace kx
