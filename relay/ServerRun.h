#pragma once

#include <cstdint>

namespace kx {

struct AnswerRecord;
struct QuestionRecord;

// One server run at a time: a server thread owns the network engine, a receive thread turns
// complete requests into questions for the waiting list. Progress and failures go to the
// event log.

// 1 when the server runs (or already ran), 0 when the start failed. User-interface thread;
// returns only after the server thread has reported.
int StartServer(const char* address, std::uint16_t port);

// Always 1; returns after the server thread has ended. User-interface thread.
int StopServer();

// True while a server thread is held (also after its receive loop died). User-interface thread.
bool IsServerRunning();

// Writes one answer on the connection that delivered `question` (the record posted with
// WM_NEW_QUESTION, used only as a key) and whose socket is `socket`, blocking up to 10 s. 1 when
// written, 0 when the write failed, also when that connection is already gone: its socket number
// may belong to another client by now, which must never get this answer. User-interface thread.
int SendAnswer(std::int32_t socket, const AnswerRecord& record, const QuestionRecord* question);

} // namespace kx
