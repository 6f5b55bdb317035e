#include "crash/CrashNotice.h"

#include "crash/CrashReporter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kx {

const char kCrashNoticeText[]
    = "答题器出现严重错误，已经生成错误日志文件，请把当前目录下的error_log.txt文件发给我分析解决！ 谢谢！";
const char kCrashNoticeOption[] = "--kx-crash-notice";

namespace {

void AppendToFile(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644); // like the report
    if (fd < 0)
        return;
    // One write per line, so that notices of concurrent processes never interleave within a line.
    size_t length = strlen(text);
    char line[4096];
    if (length + 1 <= sizeof line) {
        memcpy(line, text, length);
        line[length] = '\n';
        while (write(fd, line, length + 1) < 0 && errno == EINTR) { }
    }
    close(fd);
}

} // namespace

bool HandleCrashNotice(int argc, char** argv, void (*show)(const char* utf8Text))
{
    if (argc < 3 || strcmp(argv[1], kCrashNoticeOption) != 0)
        return false;
    // A fault in the notice process itself must not start yet another notice.
    CCrashReporter::SuppressNotice();
    const char* file = getenv("KX_CRASH_NOTICE_FILE");
    if (file && *file)
        AppendToFile(file, argv[2]);
    else if (show)
        show(argv[2]);
    return true;
}

} // namespace kx
