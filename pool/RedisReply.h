#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct redisReply;

namespace kx {

// Reading hiredis replies without trusting their shape: every accessor checks the type and the
// bounds and gives an empty or fallback value for anything else. Any thread.
bool IsErrorReply(const redisReply* reply);
bool IsNilReply(const redisReply* reply);
bool IsArrayReply(const redisReply* reply);
// The bytes of a bulk string, status or error; empty for anything else.
std::string_view ReplyText(const redisReply* reply);
// An integer reply, or a bulk string that is a whole decimal number; `fallback` otherwise.
long long ReplyInteger(const redisReply* reply, long long fallback = 0);
std::size_t ReplyCount(const redisReply* reply); // elements of an array; 0 otherwise
const redisReply* ReplyAt(const redisReply* reply, std::size_t index); // null when absent

// A reply of the blocking interface, freed with it.
struct RedisReplyDeleter {
    void operator()(redisReply* reply) const noexcept;
};
using RedisReplyPtr = std::unique_ptr<redisReply, RedisReplyDeleter>;

} // namespace kx
