// Test helpers for code that uses the machine-wide stores: a private system dir for one test,
// small file verbs, and running a check in a child process without root's rights.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/ChildWait.h"
#include "support/PrivateTestEnvironment.h"

// Points PRESENDO_SYSTEM_DIR at a fresh folder (mode 0755, so that an unprivileged child can
// reach it) for the life of the object, and removes the folder afterwards.
class CTestSystemDir {
public:
    CTestSystemDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sysdir-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            m_strPath = pattern;
            chmod(m_strPath.c_str(), 0755);
        }
        const char* old = std::getenv("PRESENDO_SYSTEM_DIR");
        m_bHadOld = old != nullptr;
        if (m_bHadOld) {
            m_strOld = old;
        }
        setenv("PRESENDO_SYSTEM_DIR", m_strPath.c_str(), 1);
    }
    ~CTestSystemDir() {
        if (m_bHadOld) {
            setenv("PRESENDO_SYSTEM_DIR", m_strOld.c_str(), 1);
        } else {
            unsetenv("PRESENDO_SYSTEM_DIR");
        }
        // Folders a test made read-only are made writable again first.
        RemoveTestTree(m_strPath);
    }
    CTestSystemDir(const CTestSystemDir&) = delete;
    CTestSystemDir& operator=(const CTestSystemDir&) = delete;

    const std::string& Path() const { return m_strPath; }
    // Folder of a key path of HKEY_LOCAL_MACHINE written with '/' ("Software/Veltrano").
    std::string KeyFolder(const std::string& rel) const {
        return m_strPath + "/registry/HKEY_LOCAL_MACHINE/" + rel;
    }

private:
    std::string m_strPath;
    std::string m_strOld;
    bool m_bHadOld = false;
};

inline std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool PathExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

// Exit codes of RunUnprivileged beyond the check's own result.
constexpr int kChildStillPrivileged = 120;
constexpr int kChildCrashed = 121;

// Runs `check` in a forked child that has no root rights: a root caller's child becomes nobody
// (65534); another caller's child keeps its user. The child first proves that it cannot write to
// `readOnlyFolder` (a folder the caller made read-only); when it still can, the result is
// kChildStillPrivileged, so a test never passes without exercising the refusal. Returns the
// check's result (0 is success by convention) or kChildCrashed.
inline int RunUnprivileged(const std::string& readOnlyFolder, const std::function<int()>& check) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0) {
                _exit(kChildStillPrivileged);
            }
        }
        if (faccessat(AT_FDCWD, readOnlyFolder.c_str(), W_OK, AT_EACCESS) == 0) {
            _exit(kChildStillPrivileged);
        }
        _exit(check());
    }
    int status = 0;
    if (pid < 0 || !WaitForChild(pid, status) || !WIFEXITED(status)) {
        return kChildCrashed;
    }
    return WEXITSTATUS(status);
}
