#pragma once

#include "pool/PoolClient.h"
#include "queue/QuestionQueue.h"

#include <QObject>
#include <QString>
#include <memory>

namespace kx {

class CAnswerRoute;
class CPoolView;

// A station in the pool: its queue shows every question waiting in the pool (the other fronts'
// questions are listed with the name of their front and the desk elsewhere that holds one), its
// desks take their questions from the pool, its own clients' questions are published there, and
// answers go through the pool's one atomic step. While Redis is away the queue decides alone over
// the station's own questions; when it returns the station joins again. Lives from the server's
// start to its stop. User-interface thread only.
class CPoolStation : public QObject, private CQueueAuthority, private CQueueObserver {
    Q_OBJECT

public:
    // queue: the station's queue. run: where the answers to this station's own clients are written.
    CPoolStation(CQuestionQueue& queue, CAnswerRoute& run, CPoolClient::Config config, QObject* parent = nullptr);
    // Leaves the pool (Leave).
    ~CPoolStation() override;
    Q_DISABLE_COPY(CPoolStation)

    // The route the station's own questions are listed with while it is in the pool (the run's
    // intake hands them to the queue with it).
    CAnswerRoute& OwnRoute();
    void Start();
    // Leaves the pool: the other fronts' questions leave the queue, the desks give theirs back, the
    // queue decides alone again. The station's own questions still listed keep their route, which
    // from now on writes to the run directly, until the queue lets them go.
    void Leave();

    CPoolClient& Client();
    const CPoolClient& Client() const;
    const CPoolView& View() const;
    // "号池kx 3台在线", or "号池kx 未连接" while the station is alone.
    QString Heading() const;
    // A desk's name in the pool: the station's name for its window, "<station>/<desk>" for others.
    std::string PoolDeskName(const CDesk& desk) const;

signals:
    // Joined, alone again, or the number of live desks changed: the heading changed.
    void HeadingChanged(const QString& heading);

private:
    void DeskWants(CDesk& desk) override;
    void DeskChose(CDesk& desk, QuestionId id) override;
    void DeskReleased(CDesk& desk, QuestionId id, bool toTheEnd) override;
    void DeskLeft(CDesk& desk) override;
    void RowAdded(int row) override;
    void RowRemoved(int row, const QueueEntry& entry) override;
    void HolderChanged(int row) override;

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kx
