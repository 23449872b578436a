// A small service program for the service-manager tests. It enters the dispatcher like a real
// service, reports start-pending, running, stop-pending and stopped, and notes what it saw in
// "fake.log" in its service folder, one line per fact, for the tests to read:
//
//   service=<PRESENDO_SERVICE>        sid=<its session id>
//   fds=<open descriptors>            stdin=<target of descriptor 0>
//   argv=<argv of ServiceMain, joined with '|'>
//   control=<code> main=<1 when the handler ran on the dispatcher's calling thread>
//   dispatcher=<result>
//
// Files the tests create in the service folder hold it at a step: "hold-start" before it
// reports running, "hold-stop" before it reports stopped (each for at most 60 s). With
// "early-thread" it starts a thread before it enters the dispatcher, as a library's global
// constructors may, so that thread does not block SIGTERM. With "fail-start" it reports stopped
// with a service-specific error instead of running, the file's text as the reason.
// Run by hand (not by the manager), the dispatcher refuses and the program exits with 3.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/FdIo.h"
#include "platform/ProgramInfo.h"
#include "platform/ServiceManager.h"
#include "platform/Sync.h"

namespace {

std::string g_strFolder;
std::thread::id g_mainThread;
SERVICE_STATUS_HANDLE g_hStatus = nullptr;
std::atomic<std::uint32_t> g_dwState{SERVICE_STOPPED};
CEvent g_stop(true, false);

void Note(const std::string& line) {
    const std::string text = line + "\n";
    const int fd = open((g_strFolder + "/fake.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
        (void)!write(fd, text.data(), text.size());
        close(fd);
    }
}

void Report(std::uint32_t dwState, std::uint32_t dwCheckPoint, std::uint32_t dwWaitHint) {
    SERVICE_STATUS st;
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = dwState;
    st.dwControlsAccepted =
        dwState == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    st.dwCheckPoint = dwCheckPoint;
    st.dwWaitHint = dwWaitHint;
    g_dwState = dwState;
    SetServiceStatus(g_hStatus, &st);
}

void HoldWhile(const char* name) {
    const std::string path = g_strFolder + "/" + name;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st {};
    while (lstat(path.c_str(), &st) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Handler(std::uint32_t control) {
    Note("control=" + std::to_string(control) +
         " main=" + (std::this_thread::get_id() == g_mainThread ? "1" : "0"));
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        Report(SERVICE_STOP_PENDING, 1, 3000);
        g_stop.Set();
    } else {
        Report(g_dwState, 0, 0);
    }
}

void FakeServiceMain(std::uint32_t argc, char** argv) {
    std::string joined;
    for (std::uint32_t i = 0; i < argc; ++i) {
        joined += (i > 0 ? "|" : "") + std::string(argv[i]);
    }
    Note("argv=" + joined);
    g_hStatus = RegisterServiceCtrlHandler(argv[0], Handler);
    if (g_hStatus == nullptr) {
        return;
    }
    Report(SERVICE_START_PENDING, 1, 5000);
    HoldWhile("hold-start");
    std::string reason;
    if (ReadSmallFile(g_strFolder + "/fail-start", 4096, reason) == CappedRead::Whole) {
        SetServiceStopReason(g_hStatus, reason.c_str());
        SERVICE_STATUS st{
            SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 7, 0, 0};
        SetServiceStatus(g_hStatus, &st);
        return;
    }
    Report(SERVICE_RUNNING, 0, 0);
    g_stop.Wait(INFINITE_WAIT);
    HoldWhile("hold-stop");
    Report(SERVICE_STOPPED, 0, 0);
}

std::string OpenDescriptors() {
    std::string list;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return "?";
    }
    const int own = dirfd(dir);
    int count = 0;
    int fds[64];
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != own && count < 64) {
            fds[count++] = std::atoi(e->d_name);
        }
    }
    closedir(dir);
    std::sort(fds, fds + count);
    for (int i = 0; i < count; ++i) {
        list += (i > 0 ? "," : "") + std::to_string(fds[i]);
    }
    return list;
}

}  // namespace

int main() {
    g_mainThread = std::this_thread::get_id();
    const char* service = std::getenv("PRESENDO_SERVICE");
    if (service != nullptr) {
        g_strFolder = GetSystemDir() + "/services/" + service;
        char target[256] = {};
        (void)!readlink("/proc/self/fd/0", target, sizeof(target) - 1);
        Note(std::string("service=") + service);
        Note("sid=" + std::to_string(getsid(0)));
        Note("fds=" + OpenDescriptors());
        Note(std::string("stdin=") + target);
    }
    CEvent earlyStop(true, false);
    std::thread early;
    struct stat st {};
    if (service != nullptr && lstat((g_strFolder + "/early-thread").c_str(), &st) == 0) {
        early = std::thread([&] { earlyStop.Wait(INFINITE_WAIT); });
    }
    const std::string name = service != nullptr ? service : "FakeService";
    const SERVICE_TABLE_ENTRY table[] = {{name.c_str(), FakeServiceMain}, {nullptr, nullptr}};
    const int result = StartServiceCtrlDispatcher(table);
    earlyStop.Set();
    if (early.joinable()) {
        early.join();
    }
    if (!result) {
        return 3;
    }
    Note("dispatcher=" + std::to_string(result));
    return 0;
}
