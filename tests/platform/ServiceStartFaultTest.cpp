// Starts cut short and contended: a starter killed or failing at each step of a start, what
// the spawned process keeps of its starter, a second process for a running service, and locks
// of the service folder held by someone else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

#include "helpers/ServiceTestSupport.h"
#include "platform/ServiceManager.h"
#include "platform/service/ServiceDatabase.h"
#include "platform/service/ServiceSpawn.h"
#include "support/ChildWait.h"

using namespace servicetest;

namespace {

// The live (not zombie) children of this process.
std::vector<pid_t> LiveChildren() {
    std::vector<pid_t> children;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) {
        return children;
    }
    while (const dirent* e = readdir(dir)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) {
            continue;
        }
        const std::string stat = ReadFileText("/proc/" + std::string(e->d_name) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == getpid() && state != 'Z' && state != 'X') {
            children.push_back(pid);
        }
    }
    closedir(dir);
    return children;
}

void ReapZombies() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

class ServiceStartFaultTest : public CFakeServiceTest {
protected:
    ServiceStartFaultTest() {
        // Orphans of the double fork come to this process, so that a process left over by a
        // broken start can be seen (and is reaped here).
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~ServiceStartFaultTest() override {
        KillFakeService();
        for (const pid_t pid : LiveChildren()) {
            kill(pid, SIGKILL);
        }
        WaitUntil([] { return LiveChildren().empty(); });
        ReapZombies();
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    bool WaitForState(std::uint32_t state) const {
        return WaitUntil([&] { return Status().dwCurrentState == state; }, 30);
    }
    // A normal start to running and a stop, with nothing left running afterwards.
    void StartsAndStopsNormally(const std::string& when) {
        ASSERT_TRUE(StartService(m_svc.Get(), 0, nullptr)) << when << ": " << GetLastError();
        ASSERT_TRUE(WaitForState(SERVICE_RUNNING)) << when;
        SERVICE_STATUS status;
        ASSERT_TRUE(ControlService(m_svc.Get(), SERVICE_CONTROL_STOP, &status)) << when;
        ASSERT_TRUE(WaitForState(SERVICE_STOPPED)) << when;
        ExpectNoProcessLeft(when);
    }
    void ExpectNoProcessLeft(const std::string& when) {
        EXPECT_TRUE(WaitUntil([] { return LiveChildren().empty(); }, 30))
            << when << ": a process of the start is left over";
        ReapZombies();
    }
};

SpawnStep g_faultStep = SpawnStep::Forked;
bool g_bKill = false;

bool Fault(SpawnStep step) {
    if (step != g_faultStep) {
        return true;
    }
    if (g_bKill) {
        raise(SIGKILL);
    }
    return false;
}

TEST_F(ServiceStartFaultTest, AStartCutShortLeavesTheServiceStoppedAndStartable) {
    ASSERT_TRUE(m_svc);
    struct Case {
        SpawnStep step;
        bool bKill;  // the starter dies at the step; else the step fails
        const char* name;
    };
    const Case cases[] = {
        {SpawnStep::Forked, true, "killed after the fork"},
        {SpawnStep::PidKnown, true, "killed with the process id read"},
        {SpawnStep::Recorded, true, "killed with the start recorded"},
        {SpawnStep::GoSent, true, "killed after the go-ahead"},
        {SpawnStep::Forked, false, "failing after the fork"},
        {SpawnStep::PidKnown, false, "failing with the process id read"},
        {SpawnStep::Recorded, false, "failing start callback"},
    };
    for (const Case& c : cases) {
        // The starter is a process of its own, so that it can die in the middle of a start.
        const pid_t starter = fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            g_faultStep = c.step;
            g_bKill = c.bKill;
            SetSpawnFaultHook(Fault);
            const int ok = StartService(m_svc.Get(), 0, nullptr);
            _exit(ok ? 0 : (GetLastError() == ERROR_IO_DEVICE ? 10 : 11));
        }
        int status = 0;
        ASSERT_TRUE(WaitForChild(starter, status)) << c.name << ": the starter did not end";
        if (c.bKill) {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name;
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10)
                << c.name << ": the start fails as an I/O error";
        }
        const SERVICE_STATUS_PROCESS after = Status();
        if (c.step == SpawnStep::GoSent) {
            // Past the go-ahead the program runs: the start completes without its starter.
            ASSERT_TRUE(WaitForState(SERVICE_RUNNING)) << c.name;
            SERVICE_STATUS st;
            ASSERT_TRUE(ControlService(m_svc.Get(), SERVICE_CONTROL_STOP, &st)) << c.name;
        } else {
            EXPECT_LE(after.dwWaitHint, 2000u) << c.name;
        }
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitForState(SERVICE_STOPPED)) << c.name;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - begin)
                            .count();
        RecordProperty(std::string("stopped_after_ms_") + std::to_string(&c - cases),
                       static_cast<int>(ms));
        EXPECT_EQ(Status().dwProcessId, 0u) << c.name;
        ExpectNoProcessLeft(c.name);
        StartsAndStopsNormally(c.name);
    }
}

// Descriptors the starter holds (a file, a pipe, a lock), close-on-exec or not, never reach the
// service: it has /dev/null as its standard streams and only what its dispatcher opened.
TEST_F(ServiceStartFaultTest, TheServiceHoldsNoDescriptorOfItsStarter) {
    ASSERT_TRUE(m_svc);
    const std::string marker = m_sys.Dir() + "/starter-file";
    Touch(marker);
    const int file = open(marker.c_str(), O_RDONLY);  // inherited across exec on purpose
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_GE(file, 0);
    ASSERT_EQ(flock(file, LOCK_SH), 0);
    Touch(Folder() + "/hold-start");
    ASSERT_TRUE(StartService(m_svc.Get(), 0, nullptr)) << GetLastError();
    // Held before it reports running: its dispatcher has opened all it opens.
    ASSERT_TRUE(WaitUntil([&] { return Status().dwCheckPoint == 1; }));
    const std::string fdDir = "/proc/" + std::to_string(Status().dwProcessId) + "/fd";
    std::vector<std::string> unexpected;
    int count = 0;
    DIR* dir = opendir(fdDir.c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        ++count;
        const int fd = std::atoi(e->d_name);
        char target[512] = {};
        (void)!readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        const std::string t = target;
        const bool bOwn = fd <= 2 ? t == "/dev/null"
                                  : (t.rfind("socket:", 0) == 0 || t == "anon_inode:[signalfd]" ||
                                     t == "anon_inode:[eventfd]" || t == Folder());
        if (!bOwn) {
            unexpected.push_back(std::to_string(fd) + " -> " + t);
        }
    }
    closedir(dir);
    // Its watcher, its parent, holds nothing but its standard streams on /dev/null.
    const std::string stat =
        ReadFileText("/proc/" + std::to_string(Status().dwProcessId) + "/stat");
    int watcher = 0;
    ASSERT_EQ(std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %*c %d", &watcher), 1);
    ASSERT_NE(watcher, getpid());
    std::vector<std::string> watcherFds;
    DIR* watcherDir = opendir(("/proc/" + std::to_string(watcher) + "/fd").c_str());
    ASSERT_NE(watcherDir, nullptr);
    while (const dirent* e = readdir(watcherDir)) {
        if (e->d_name[0] != '.') {
            char target[512] = {};
            (void)!readlink(("/proc/" + std::to_string(watcher) + "/fd/" + e->d_name).c_str(),
                            target, sizeof(target) - 1);
            watcherFds.push_back(std::string(e->d_name) + " -> " + target);
        }
    }
    closedir(watcherDir);
    std::sort(watcherFds.begin(), watcherFds.end());
    EXPECT_EQ(watcherFds,
              (std::vector<std::string>{"0 -> /dev/null", "1 -> /dev/null", "2 -> /dev/null"}));
    std::filesystem::remove(Folder() + "/hold-start");
    close(file);
    close(fds[0]);
    close(fds[1]);
    EXPECT_GE(count, 3);
    EXPECT_TRUE(unexpected.empty()) << testing::PrintToString(unexpected);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    // The lock of the folder during the start was the starter's alone: taken again at once.
    SERVICE_STATUS status;
    EXPECT_TRUE(ChangeServiceConfig(m_svc.Get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                    SERVICE_NO_CHANGE));
    ASSERT_TRUE(ControlService(m_svc.Get(), SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
}

// A copy started by hand with the service's variable while the service runs is refused and
// changes nothing: the status and the control socket stay the running process's.
TEST_F(ServiceStartFaultTest, ASecondProcessForARunningServiceIsRefused) {
    ASSERT_TRUE(m_svc);
    ASSERT_TRUE(StartService(m_svc.Get(), 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    const SERVICE_STATUS_PROCESS before = Status();
    const std::string statusBefore = ReadFileText(Folder() + "/status");
    struct stat sockBefore {};
    ASSERT_EQ(lstat((Folder() + "/control").c_str(), &sockBefore), 0);

    const pid_t copy = fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
        setenv("PRESENDO_SERVICE", "FakeSvc", 1);
        execl(kFakeServiceProgram, kFakeServiceProgram, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_TRUE(WaitForChild(copy, status)) << "the copy did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "refused by the dispatcher";

    EXPECT_EQ(ReadFileText(Folder() + "/status"), statusBefore);
    struct stat sockAfter {};
    ASSERT_EQ(lstat((Folder() + "/control").c_str(), &sockAfter), 0);
    EXPECT_EQ(sockAfter.st_ino, sockBefore.st_ino);
    SERVICE_STATUS st;
    ASSERT_TRUE(ControlService(m_svc.Get(), SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(Status().dwProcessId, before.dwProcessId);
    ASSERT_TRUE(ControlService(m_svc.Get(), SERVICE_CONTROL_STOP, &st));
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    ExpectNoProcessLeft("after the stop");
}

// Someone else holding a lock of the database never holds a call for long: it fails as refused
// (the database is locked) and works once the lock is gone.
TEST_F(ServiceStartFaultTest, AHeldLockRefusesTheCallInsteadOfWaitingForever) {
    ASSERT_TRUE(m_svc);
    struct Case {
        const char* name;
        bool bDatabase;  // the lock of the database folder, else of the service's folder
        std::function<int()> call;
    };
    const Case cases[] = {
        {"start", false, [&] { return StartService(m_svc.Get(), 0, nullptr); }},
        {"change", false,
         [&] {
             return ChangeServiceConfig(m_svc.Get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                                        SERVICE_NO_CHANGE);
         }},
        {"delete", false, [&] { return DeleteService(m_svc.Get()); }},
        {"create", true,
         [&] {
             CServiceHandle other(CreateService(m_scm.Get(), "Other", "Other", SERVICE_ALL_ACCESS,
                                                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                                SERVICE_ERROR_NORMAL, "/bin/true"));
             return other ? 1 : 0;
         }},
    };
    for (const Case& c : cases) {
        const std::string folder = c.bDatabase ? m_sys.Dir() + "/services" : Folder();
        const std::string lockFile = folder + "/" + ServiceDb::CFolderLock::kLockFileName;
        const int holder = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
        auto result = std::async(std::launch::async, [&] {
            SetLastError(0);
            const int ok = c.call();
            return std::make_pair(ok, GetLastError());
        });
        const bool bReturned =
            result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        close(holder);  // lets a call that still waits go on, so the test always ends
        ASSERT_TRUE(bReturned) << c.name << " waits for the lock without end";
        const auto [ok, error] = result.get();
        EXPECT_EQ(ok, 0) << c.name;
        EXPECT_EQ(error, ERROR_SERVICE_DATABASE_LOCKED) << c.name;
    }
    // Nothing was changed, and with the lock gone the calls work.
    EXPECT_EQ(Status().dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(Exists(m_sys.Dir() + "/services/Other"));
    EXPECT_FALSE(Exists(Folder() + "/deleted"));
    EXPECT_TRUE(
        ChangeServiceConfig(m_svc.Get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE));
    StartsAndStopsNormally("after the locks");
}

}  // namespace

namespace {

// A user who may only read the database holds every lock that a read-only descriptor can
// take; the changes of the folder's owner go on at once all the same.
TEST(ServiceLockRights, AReaderCannotHoldUpAChange) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to drop to an unprivileged user";
    }
    const CReachableBase base;
    const CPrivateSystemDir sys(base.Dir());
    const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    const CServiceHandle svc(CreateService(scm.Get(), "Locked", "Locked", SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                           SERVICE_ERROR_NORMAL, "/bin/true"));
    ASSERT_TRUE(svc);
    // An earlier lock file that others may read is made private by the next change.
    const std::string folder = sys.Dir() + "/services/Locked";
    const std::string lockFile = folder + "/.lock";
    ASSERT_TRUE(
        ChangeServiceConfig(svc.Get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE));
    ASSERT_EQ(chmod(lockFile.c_str(), 0644), 0);
    ASSERT_TRUE(
        ChangeServiceConfig(svc.Get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE));
    struct stat st {};
    ASSERT_EQ(stat(lockFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    CUnprivilegedHolder holder([&] {
        // Every lock file of the database stays closed to this user...
        for (const std::string& path : {lockFile, sys.Dir() + "/services/.lock"}) {
            if (open(path.c_str(), O_RDONLY) >= 0 || errno != EACCES) {
                return 3;
            }
        }
        // ...and what it can open, it locks and holds.
        return OpenAndLockAll(
                   {folder, sys.Dir() + "/services", folder + "/config", folder + "/status"})
                   ? 0
                   : 4;
    });
    EXPECT_TRUE(holder.IsHolding()) << "the unprivileged holder did not get its locks";
    if (holder.IsHolding()) {
        EXPECT_TRUE(ChangeServiceConfig(svc.Get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                                        SERVICE_NO_CHANGE))
            << GetLastError();
        EXPECT_TRUE(StartService(svc.Get(), 0, nullptr)) << GetLastError();
        const CServiceHandle other(CreateService(scm.Get(), "Other", "Other", SERVICE_ALL_ACCESS,
                                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                                 SERVICE_ERROR_NORMAL, "/bin/true"));
        EXPECT_TRUE(other) << GetLastError();
        EXPECT_TRUE(DeleteService(svc.Get())) << GetLastError();
    }
    EXPECT_EQ(holder.Release(), 0);
}

}  // namespace
