#include "console/PooledServer.h"

#include "console/ControlSettings.h"
#include "console/QuestionIntake.h"
#include "platform/IniFile.h"
#include "pool/PoolSettings.h"
#include "pool/PoolStation.h"
#include "relay/LogLine.h"
#include "relay/ServerRun.h"

namespace kx {

CPooledServer::CPooledServer(
    CServerRun& run, CQuestionQueue& queue, CQuestionIntake& intake, std::string settingsDirectory)
    : m_run(run)
    , m_queue(queue)
    , m_intake(intake)
    , m_settingsDirectory(std::move(settingsDirectory))
{
}

CPooledServer::~CPooledServer()
{
    Stop();
}

bool CPooledServer::StartPool(std::uint16_t port)
{
    const CIniFile ini(CControlSettings::FolderOf(m_settingsDirectory));
    std::vector<std::string> problems;
    const PoolSettings settings = ReadPoolSettings(ini, "cfg.ini", problems);
    for (const std::string& line : problems)
        PostLogLine("%s", line.c_str());
    if (!settings.enabled)
        return true;
    std::string password, problem = PoolSettingsProblem(settings);
    if (problem.empty())
        ReadPoolPassword(settings, password, problem);
    if (!problem.empty()) {
        // Answering alone while the operator meant the pool would split the work unseen: refused.
        PostLogLine("号池设置有误:%s", problem.c_str());
        return false;
    }
    CPoolClient::Config config;
    config.target.server = settings.server;
    config.target.sentinels = settings.sentinels;
    config.target.master = settings.master;
    config.target.password = password;
    config.poolName = settings.name;
    config.stationName = settings.stationName.empty() ? DefaultStationName(port) : settings.stationName;
    config.claimMs = settings.claimSeconds * 1000;
    m_pool = std::make_unique<CPoolStation>(m_queue, m_run, std::move(config));
    connect(m_pool.get(), &CPoolStation::HeadingChanged, this, &CPooledServer::PoolHeadingChanged);
    m_intake.SetRoute(&m_pool->OwnRoute());
    m_pool->Start();
    emit PoolHeadingChanged(m_pool->Heading());
    return true;
}

int CPooledServer::Start(const char* address, std::uint16_t port)
{
    m_uiThread.AssertCurrent();
    if (m_run.IsRunning())
        return 1;
    // The last run's place in the pool goes now: the queue let go of its questions at the stop.
    m_pool.reset();
    if (m_run.Start(address, port) != 1)
        return 0;
    if (!StartPool(port)) {
        m_run.Stop();
        PostLogLine("创建服务器%s", "失败");
        return 0;
    }
    return 1;
}

int CPooledServer::Stop()
{
    m_uiThread.AssertCurrent();
    m_run.Stop();
    if (m_pool) {
        // It leaves the pool now but stays until the next start: the questions still listed
        // keep their route until the queue is cleared.
        m_pool->Leave();
        m_intake.SetRoute(&m_run);
        emit PoolHeadingChanged(QString());
    }
    return 1;
}

bool CPooledServer::IsRunning() const
{
    return m_run.IsRunning();
}

void CPooledServer::SetSplit(const SplitSettings& settings)
{
    m_run.SetSplit(settings);
}

} // namespace kx
