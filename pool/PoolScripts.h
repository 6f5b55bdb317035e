#pragma once

#include <string>
#include <string_view>

namespace kx {

// The pool's Lua scripts (pool/lua/), in the order of their files in pool/CMakeLists.txt. Each runs
// atomically in Redis; ARGV[1] is always the key prefix.
enum class PoolScript { Join, Leave, Publish, Withdraw, Take, Renew, Release, Skip, Answer, Reap, Snapshot, Count };

// The whole text Redis runs (the shared helpers, then the script) and its SHA-1 in hex, as EVALSHA
// names it. Any thread.
std::string_view PoolScriptText(PoolScript script);
const std::string& PoolScriptSha(PoolScript script);

extern const char* const kPoolScriptTexts[static_cast<int>(PoolScript::Count)];

} // namespace kx
