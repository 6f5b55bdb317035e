#pragma once

#include <atomic>
#include <thread>

namespace kx {

// Thread contracts ("user-interface thread only", "reader thread only") are checked in debug builds
// and in every build that has the tests (KX_CHECK_THREADS); a release build checks nothing.
#if defined(KX_CHECK_THREADS) || !defined(NDEBUG)
inline constexpr bool kCheckThreads = true;
#else
inline constexpr bool kCheckThreads = false;
#endif

// Where a contract was broken. Built from the compiler's own builtins rather than
// std::source_location, which the fuzzing compiler's standard library does not have.
struct SCallSite {
    const char* file;
    const char* function;
    unsigned line;

    static constexpr SCallSite Here(const char* file = __builtin_FILE(),
        const char* function = __builtin_FUNCTION(), unsigned line = __builtin_LINE()) noexcept
    {
        return SCallSite { file, function, line };
    }
};

// Writes which contract the calling thread broke, and where, to stderr and aborts, so that a broken
// contract reaches the crash reporter instead of racing on. Any thread.
[[noreturn]] void ThreadContractBroken(const char* contract, SCallSite where) noexcept;

// The one thread an object's contract names: the thread that constructed it, or the one that
// called Bind last (a loop binds it when its thread starts). AssertCurrent checks a caller against
// it. Bind: the thread being bound; the rest: any thread.
class CThreadOwner {
public:
    explicit CThreadOwner(const char* contract) noexcept
        : m_contract(contract)
        , m_owner(std::this_thread::get_id())
    {
    }
    CThreadOwner(const CThreadOwner&) = delete;
    CThreadOwner& operator=(const CThreadOwner&) = delete;

    void Bind() noexcept { m_owner.store(std::this_thread::get_id()); }
    bool IsCurrent() const noexcept { return m_owner.load() == std::this_thread::get_id(); }

    void AssertCurrent(SCallSite where = SCallSite::Here()) const noexcept
    {
        if (kCheckThreads && !IsCurrent())
            ThreadContractBroken(m_contract, where);
    }

private:
    const char* m_contract;
    std::atomic<std::thread::id> m_owner;
};

} // namespace kx
