// Starting the automatic services at boot and stopping every running service at shutdown.
#include "platform/ServiceBoot.h"

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/ServiceManager.h"
#include "platform/service/ServiceDatabase.h"

namespace {

// How long a start may stay pending before the boot counts it as failed: the server loads its
// tables before its port opens.
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStatePoll = std::chrono::milliseconds(50);

// The state of the service once it has left its start, or start-pending when it did not
// within the limit.
std::uint32_t StateAfterStart(const std::string& name) {
    const std::string folder = ServiceDb::ServiceFolder(name);
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    std::uint32_t state = ServiceDb::CurrentStatus(folder).m_status.dwCurrentState;
    while (state == SERVICE_START_PENDING && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kStatePoll);
        state = ServiceDb::CurrentStatus(folder).m_status.dwCurrentState;
    }
    return state;
}

}  // namespace

int StartAutomaticServices(std::FILE* out) {
    const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) {
        std::fprintf(out, "Cannot open the service manager (error %u).\n", GetLastError());
        return 1;
    }
    int failures = 0;
    for (const std::string& name : ServiceDb::ListServices()) {
        const std::string folder = ServiceDb::ServiceFolder(name);
        CServiceConfig config;
        if (!ServiceDb::ReadConfig(folder, config) || config.m_dwStartType != SERVICE_AUTO_START ||
            ServiceDb::IsMarkedForDeletion(folder)) {
            continue;
        }
        const CServiceHandle service(OpenService(scm.Get(), name.c_str(), SERVICE_START));
        if (service && StartService(service.Get(), 0, nullptr)) {
            const std::uint32_t state = StateAfterStart(name);
            if (state == SERVICE_RUNNING) {
                std::fprintf(out, "Started %s.\n", name.c_str());
            } else {
                std::fprintf(out,
                             state == SERVICE_START_PENDING ? "%s is still starting.\n"
                                                            : "%s stopped at its start.\n",
                             name.c_str());
                ++failures;
            }
        } else if (GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) {
            std::fprintf(out, "%s runs already.\n", name.c_str());
        } else {
            std::fprintf(out, "Failed to start %s (error %u).\n", name.c_str(), GetLastError());
            ++failures;
        }
    }
    std::fflush(out);
    return failures;
}

int ShutdownRunningServices(std::FILE* out, int timeoutMs) {
    std::vector<std::string> stopping;
    for (const std::string& name : ServiceDb::ListServices()) {
        const CServiceStatusRecord record =
            ServiceDb::CurrentStatus(ServiceDb::ServiceFolder(name));
        if (record.m_status.dwCurrentState == SERVICE_STOPPED || record.m_dwProcessId == 0) {
            continue;
        }
        // The dispatcher turns SIGTERM into the shutdown control; one that is stopping already
        // is not told again, and one that is starting gets it once it accepts it.
        if (kill(static_cast<pid_t>(record.m_dwProcessId), SIGTERM) != 0) {
            std::fprintf(out, "Cannot send %s the shutdown control.\n", name.c_str());
        }
        stopping.push_back(name);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int left = 0;
    for (const std::string& name : stopping) {
        const std::string folder = ServiceDb::ServiceFolder(name);
        while (ServiceDb::CurrentStatus(folder).m_status.dwCurrentState != SERVICE_STOPPED &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const bool bStopped =
            ServiceDb::CurrentStatus(folder).m_status.dwCurrentState == SERVICE_STOPPED;
        std::fprintf(out, bStopped ? "Stopped %s.\n" : "%s did not stop in time.\n", name.c_str());
        left += bStopped ? 0 : 1;
    }
    std::fflush(out);
    return left;
}

bool AnyServiceRegistered() {
    for (const std::string& name : ServiceDb::ListServices()) {
        if (!ServiceDb::IsMarkedForDeletion(ServiceDb::ServiceFolder(name))) {
            return true;
        }
    }
    return false;
}
