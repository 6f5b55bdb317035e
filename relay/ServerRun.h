#pragma once

#include <cstdint>

namespace kx {

struct AnswerRecord;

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

// Writes one answer on a question's socket (blocking, up to 10 s). 1 when written, 0 when the
// write failed. User-interface thread.
int SendAnswer(std::int32_t socket, const AnswerRecord& record);

} // namespace kx
