/*
 * Asks one question on a thread of its own; Answer and the destructor both join that thread.
 */
#include "Asker.h"

#include <utility>

namespace kx::test {

CAsker::CAsker(std::uint16_t port, std::vector<std::uint8_t> frame, int timeoutMs)
    : m_frame(std::move(frame))
    , m_thread([this, port, timeoutMs] { m_answer = AskQuestion("127.0.0.1", port, m_frame, timeoutMs); })
{
}

CAsker::~CAsker()
{
    Join();
}

const ClientAnswer& CAsker::Answer()
{
    Join();
    return m_answer;
}

void CAsker::Join()
{
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace kx::test
