#pragma once

#include "relay/AnswerRecord.h"
#include "relay/AnswerRoute.h"

#include <string>
#include <utility>
#include <vector>

namespace kx::test {

// Where a queue's answers go in a test (the run's place): each answer text and each reject kept by
// question, every write and reject succeeding.
class CRecordingRoute : public CAnswerRoute {
public:
    int SendAnswer(const Question& question, const AnswerRecord& record) override
    {
        answers.emplace_back(question.id, std::string(record.Answer));
        return 1;
    }
    int Reject(const Question& question) override
    {
        rejected.push_back(question.id);
        return 1;
    }

    std::vector<std::pair<QuestionId, std::string>> answers;
    std::vector<QuestionId> rejected;
};

} // namespace kx::test
