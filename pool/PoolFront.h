#pragma once

#include "relay/AnswerRecord.h"
#include "relay/Question.h"

#include <QObject>
#include <memory>
#include <string>

namespace kx {

class CPoolClient;

// A station's front: the questions its own clients asked, published in the pool for every desk
// (the picture under a key of its own), withdrawn when their clients leave, and published again
// when the pool lost them (Redis restarted or failed over, or took them away while the station
// seemed dead). The clients' connections never move: answers and rejections for them come back to
// the front's inbox, and the front hands them to its owner, who writes to the client. The
// client's thread only (the user-interface thread in the station).
class CPoolFront : public QObject {
    Q_OBJECT

public:
    explicit CPoolFront(CPoolClient& client, QObject* parent = nullptr);
    ~CPoolFront() override;
    Q_DISABLE_COPY(CPoolFront)

    // A question of this front's clients: published now, or as soon as the station joins. holder: a
    // desk of this station that already holds it (it answered alone while Redis was away).
    void Publish(QuestionPtr question, const std::string& holder = {});
    // Its client left: taken out of the pool (later, when the station is alone now).
    void Withdraw(QuestionId id);
    // Ended through the pool by a desk of this station (the pool took it out already).
    void Forget(QuestionId id);
    // A desk of this station holds it now (empty: none), for publishing it again.
    void SetHolder(QuestionId id, const std::string& desk);

    // The question's key in the pool; empty when this front does not hold it.
    std::string KeyOf(QuestionId id) const;
    // The question of this front with that key; null when none.
    QuestionPtr Find(const std::string& qkey) const;
    int Count() const;

signals:
    // A desk answered one of this front's questions (the front forgot it): write the record to its
    // client.
    void Answered(const kx::QuestionPtr& question, const kx::AnswerRecord& record, const QString& desk);
    // A desk rejected it (the front forgot it): end its client's connection.
    void Rejected(const kx::QuestionPtr& question, const QString& desk);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kx
