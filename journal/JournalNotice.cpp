/*
 * Turns a journal notice into one line for the operator's log. The text is chosen by kind and
 * filled in with the notice's reason or row count; Recovered with zero rows gets its own line,
 * with no count.
 */
#include "journal/JournalNotice.h"

namespace kx {

std::string JournalNoticeText(const JournalNotice& notice)
{
    const std::string rows = std::to_string(notice.rows);
    switch (notice.kind) {
    case JournalNotice::Kind::Failing:
        return "答题记录journal.sqlite无法写入(" + notice.reason + ")，记录暂存内存，稍后补写";
    case JournalNotice::Kind::Recovered:
        return notice.rows == 0 ? std::string("答题记录已恢复写入，没有丢失记录")
                                : "答题记录已恢复写入，" + rows + "道题的记录丢失";
    case JournalNotice::Kind::LostOnClose:
        return "答题记录未能写入，" + rows + "道题的记录丢失";
    case JournalNotice::Kind::ClosedWaiting:
        return "上次运行留下" + rows + "道未结束的题，已记为已停止";
    case JournalNotice::Kind::NoFile:
        return "答题记录journal.sqlite本次不保存，所在文件夹不可用(" + notice.reason + ")";
    }
    // Reached only for a kind value outside the enumerators; it gives an empty line.
    return {};
}

} // namespace kx
