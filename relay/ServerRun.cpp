// Temporary server run: the network engine is not part of the build yet, so every start
// fails the way a failed engine start does and nothing is ever sent. Replaced by the real
// server run once the engine has landed.
#include "relay/ServerRun.h"

#include "relay/LogLine.h"

namespace kx {

int StartServer(const char* address, std::uint16_t port)
{
    PostLogLine("开始创建服务器,IP地址:%s 端口:%d...", address ? address : "", port);
    PostLogLine("Create server is failed.\n");
    PostLogLine("创建服务器%s", "失败");
    return 0;
}

int StopServer()
{
    return 1;
}

bool IsServerRunning()
{
    return false;
}

int SendAnswer(std::int32_t, const AnswerRecord&)
{
    PostLogLine("TCPWrite is failed. Error code = %d\n", -1);
    return 0;
}

} // namespace kx
