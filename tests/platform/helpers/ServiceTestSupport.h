// Shared verbs of the service-manager and event-log tests: a private system dir per test,
// reading files, and bounded waits.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ServiceManager.h"
#include "support/ChildWait.h"
#include "support/FileText.h"

namespace servicetest {

inline std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline void Touch(const std::string& path) {
    std::ofstream(path).put('\n');
}

// Polls every 20 ms until `done` holds or `seconds` have passed.
inline bool WaitUntil(const std::function<bool()>& done, int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Points PRESENDO_SYSTEM_DIR at a fresh folder of its own for the life of the object (the
// environment is only changed while no other thread of the test runs).
class CPrivateSystemDir {
public:
    explicit CPrivateSystemDir(const std::string& base) {
        const char* old = std::getenv("PRESENDO_SYSTEM_DIR");
        m_strOld = old != nullptr ? old : "";
        m_bHadOld = old != nullptr;
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        m_strDir = base + "/" + info->test_suite_name() + "." + info->name();
        for (char& c : m_strDir) {
            if (c == '<' || c == '>' || c == ' ')
                c = '_';
        }
        std::filesystem::remove_all(m_strDir);
        std::filesystem::create_directories(m_strDir);
        chmod(m_strDir.c_str(), 0755);
        setenv("PRESENDO_SYSTEM_DIR", m_strDir.c_str(), 1);
    }
    ~CPrivateSystemDir() {
        if (m_bHadOld) {
            setenv("PRESENDO_SYSTEM_DIR", m_strOld.c_str(), 1);
        } else {
            unsetenv("PRESENDO_SYSTEM_DIR");
        }
    }
    const std::string& Dir() const { return m_strDir; }

private:
    std::string m_strDir;
    std::string m_strOld;
    bool m_bHadOld = false;
};

// The base folder for private system dirs: the test environment's own system dir.
inline std::string TestSystemBase() {
    const char* dir = std::getenv("PRESENDO_SYSTEM_DIR");
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
    return std::filesystem::temp_directory_path().string() + "/presendo-service-tests";
}

// The small service program that the service-manager tests register.
inline constexpr const char* kFakeServiceProgram = PRESENDO_BIN_DIR "/presendo_fake_service";

// A test with a private system dir, the service manager open and the fake service program
// registered as "FakeSvc" (demand start). No fake service outlives the test.
class CFakeServiceTest : public testing::Test {
protected:
    CFakeServiceTest() : m_sys(TestSystemBase()) {
        m_scm = CServiceHandle(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        const std::string command = std::string("\"") + kFakeServiceProgram + "\"";
        m_svc = CServiceHandle(CreateService(
            m_scm.Get(), "FakeSvc", "Fake Service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
            SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str()));
    }
    ~CFakeServiceTest() override { KillFakeService(); }

    // Kills the fake service's process if the manager says one runs, whatever the test did.
    void KillFakeService() {
        SERVICE_STATUS_PROCESS st;
        if (m_svc && QueryServiceStatusEx(m_svc.Get(), &st) && st.dwProcessId != 0) {
            kill(static_cast<pid_t>(st.dwProcessId), SIGKILL);
        }
    }
    std::string Folder() const { return m_sys.Dir() + "/services/FakeSvc"; }
    SERVICE_STATUS_PROCESS Status() const {
        SERVICE_STATUS_PROCESS st;
        EXPECT_TRUE(QueryServiceStatusEx(m_svc.Get(), &st));
        return st;
    }

    CPrivateSystemDir m_sys;
    CServiceHandle m_scm;
    CServiceHandle m_svc;
};

// Opens every path for reading and takes an exclusive lock on it without waiting; false when
// one cannot be opened or locked. The descriptors stay open (and locked) until the process
// ends: the unprivileged holder's child calls this and then holds.
inline bool OpenAndLockAll(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
            return false;
        }
    }
    return true;
}

// True when every folder from '/' down to `path` lets others search it, so that an
// unprivileged user can reach `path`.
inline bool OthersCanReach(const std::string& path) {
    std::filesystem::path p = std::filesystem::absolute(path);
    for (; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            return false;
        }
        if (p == p.root_path()) {
            break;
        }
    }
    return true;
}

// A base folder for private system dirs that the unprivileged user can reach: the test
// environment's own when it can, else a fresh folder in /tmp (removed by the destructor).
class CReachableBase {
public:
    CReachableBase() {
        m_strDir = TestSystemBase();
        if (!OthersCanReach(m_strDir)) {
            char templ[] = "/tmp/presendo-rights-XXXXXX";
            if (mkdtemp(templ) != nullptr) {
                chmod(templ, 0755);
                m_strDir = templ;
                m_bOwn = true;
            }
        }
    }
    ~CReachableBase() {
        if (m_bOwn) {
            std::filesystem::remove_all(m_strDir);
        }
    }
    const std::string& Dir() const { return m_strDir; }

private:
    std::string m_strDir;
    bool m_bOwn = false;
};

constexpr uid_t kNobody = 65534;

// Runs `probe` in a forked child that has dropped to uid/gid 65534 with no supplementary
// groups, and returns the numbers it produced; empty when the child failed. Only for a test
// process running as root, and only while no other thread of it runs.
inline std::vector<std::uint32_t> RunAsNobody(
    const std::function<std::vector<std::uint32_t>()>& probe) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            _exit(2);
        }
        const std::vector<std::uint32_t> results = probe();
        const size_t size = results.size() * sizeof(std::uint32_t);
        _exit(write(fds[1], results.data(), size) == static_cast<ssize_t>(size) ? 0 : 1);
    }
    close(fds[1]);
    // The few numbers fit in the pipe: the child's end comes first, within a bound, and the
    // read after it takes what the pipe holds without waiting.
    int status = 0;
    const bool bEnded = WaitForChild(pid, status);
    std::vector<std::uint32_t> results;
    std::uint32_t value = 0;
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (read(fds[0], &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
        results.push_back(value);
    }
    close(fds[0]);
    if (!bEnded || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {};
    }
    return results;
}

// A forked child dropped to uid/gid 65534 (no supplementary groups) that runs `take` (which
// takes the locks it can and returns 0, or a failure code of its own) and then holds on until
// Release(). Only for a test process running as root, and only while no other thread of it runs.
class CUnprivilegedHolder {
public:
    explicit CUnprivilegedHolder(const std::function<int()>& take) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(release[1]);
            if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                setresuid(kNobody, kNobody, kNobody) != 0) {
                _exit(2);
            }
            const int result = take();
            if (result != 0) {
                _exit(result);
            }
            (void)!write(ready[1], "L", 1);
            char c = 0;
            (void)!read(release[0], &c, 1);  // end of file once the test lets go
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        m_releaseFd = release[1];
        char c = 0;
        m_bReady = m_pid > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~CUnprivilegedHolder() { Release(); }
    CUnprivilegedHolder(const CUnprivilegedHolder&) = delete;
    CUnprivilegedHolder& operator=(const CUnprivilegedHolder&) = delete;

    // True when the child took what it could and now holds it.
    bool IsHolding() const { return m_bReady; }
    // Lets the child end; its exit code (0: it held as asked), or -1.
    int Release() {
        if (m_releaseFd >= 0) {
            close(m_releaseFd);
            m_releaseFd = -1;
        }
        if (m_pid <= 0) {
            return -1;
        }
        int status = 0;
        const pid_t pid = m_pid;
        m_pid = -1;
        if (!WaitForChild(pid, status) || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

private:
    pid_t m_pid = -1;
    int m_releaseFd = -1;
    bool m_bReady = false;
};

}  // namespace servicetest
