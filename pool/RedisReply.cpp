#include "pool/RedisReply.h"

#include <hiredis/hiredis.h>

namespace kx {

bool IsErrorReply(const redisReply* reply)
{
    return reply && reply->type == REDIS_REPLY_ERROR;
}

bool IsNilReply(const redisReply* reply)
{
    return reply && reply->type == REDIS_REPLY_NIL;
}

bool IsArrayReply(const redisReply* reply)
{
    return reply && reply->type == REDIS_REPLY_ARRAY;
}

std::string_view ReplyText(const redisReply* reply)
{
    if (!reply || !reply->str
        || (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_STATUS && reply->type != REDIS_REPLY_ERROR))
        return {};
    return std::string_view(reply->str, static_cast<std::size_t>(reply->len));
}

long long ReplyInteger(const redisReply* reply, long long fallback)
{
    if (!reply)
        return fallback;
    if (reply->type == REDIS_REPLY_INTEGER)
        return reply->integer;
    const std::string_view text = ReplyText(reply);
    if (text.empty() || text.size() > 18 || reply->type != REDIS_REPLY_STRING)
        return fallback;
    long long value = 0;
    std::size_t at = text[0] == '-' ? 1 : 0;
    if (at == text.size())
        return fallback;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9')
            return fallback;
        value = value * 10 + (text[at] - '0');
    }
    return text[0] == '-' ? -value : value;
}

std::size_t ReplyCount(const redisReply* reply)
{
    return IsArrayReply(reply) && reply->element ? reply->elements : 0;
}

const redisReply* ReplyAt(const redisReply* reply, std::size_t index)
{
    return index < ReplyCount(reply) ? reply->element[index] : nullptr;
}

void RedisReplyDeleter::operator()(redisReply* reply) const noexcept
{
    if (reply)
        freeReplyObject(reply);
}

} // namespace kx
