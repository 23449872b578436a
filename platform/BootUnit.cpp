// Writing the boot unit and telling systemd about it.
#include "platform/BootUnit.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/ProgramInfo.h"

// The spawned systemctl inherits this process's environment unchanged.
extern char** environ;

namespace {

// systemctl is waited for at most this long: a hung manager does not hang Install.
constexpr auto kSystemctlWait = std::chrono::seconds(90);

// A systemd host is recognised by a real folder at the run dir: lstat does not follow links, so a
// symlink or a plain file there counts as no systemd.
bool IsSystemdHost(const CBootUnitHost& host) {
    struct stat st {};
    return lstat(host.m_strRunDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Install and remove both need effective root and no PRESENDO_SYSTEM_DIR in the environment. That
// is the same variable the unit sets for the services it starts.
bool MayManageBootUnit() {
    return geteuid() == 0 && std::getenv("PRESENDO_SYSTEM_DIR") == nullptr;
}

// True only for a normal exit with status 0. args is taken by value so its strings can be lent out
// as argv; the pointers are taken after the insert, once the vector no longer moves.
bool RunSystemctl(const CBootUnitHost& host, std::vector<std::string> args) {
    args.insert(args.begin(), host.m_strSystemctl);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so systemctl cannot read from the caller's terminal or wait on
    // it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int err =
        posix_spawn(&pid, host.m_strSystemctl.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kSystemctlWait;
    int status = 0;
    // Polled every 20 ms rather than waited on, so the deadline can be checked. r of 0 means the
    // child is still running; an EINTR only retries.
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (r < 0 && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // A child past the deadline is killed and then reaped, so no zombie stays behind, and
            // the call counts as failed.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

// Pure text; no file is touched. For programFolder /opt/x, the start line is
// ExecStart="/opt/x/presendo-services" start, and the reload line runs the same command.
std::string BootUnitText(const std::string& programFolder, const std::string& systemDir) {
    const std::string program = programFolder + "/" + kBootProgramName;
    return "# Starts the Presendo services registered for automatic start when the machine\n"
           "# starts, and gives each running one the shutdown control when it shuts down.\n"
           "[Unit]\n"
           "Description=Presendo services (automatic start and shutdown control)\n"
           "After=network.target local-fs.target\n"
           "\n"
           "[Service]\n"
           "Type=oneshot\n"
           "# The services outlive the start command; the stop command ends them in order.\n"
           "RemainAfterExit=yes\n"
           "# A start that fails for one service leaves the others running.\n"
           "KillMode=process\n"
           "Environment=\"PRESENDO_SYSTEM_DIR=" +
           systemDir +
           "\"\n"
           "ExecStart=\"" +
           program +
           "\" start\n"
           "ExecStop=\"" +
           program +
           "\" stop\n"
           "# A reload starts the automatic services that do not run, in the unit like a boot.\n"
           "ExecReload=\"" +
           program +
           "\" start\n"
           "TimeoutStopSec=90\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

BootUnitResult InstallBootUnit(const std::string& programFolder, const CBootUnitHost& host) {
    if (!IsSystemdHost(host)) {
        return BootUnitResult::NoSystemd;
    }
    if (!MayManageBootUnit()) {
        return BootUnitResult::NotAllowed;
    }
    const std::string path = host.m_strUnitDir + "/" + kBootUnitName;
    // daemon-reload makes systemd read the file just written before enable runs. The first step
    // that fails stops the rest and gives Failed.
    if (!ReplaceFileAtomically(path, BootUnitText(programFolder, GetSystemDir()), 0644) ||
        !RunSystemctl(host, {"daemon-reload"}) || !RunSystemctl(host, {"enable", kBootUnitName})) {
        return BootUnitResult::Failed;
    }
    // A service that fails to start fails this call too; the caller reads the states.
    RunSystemctl(host, {"reload-or-restart", kBootUnitName});
    return BootUnitResult::Done;
}

BootUnitResult RemoveBootUnit(const CBootUnitHost& host) {
    if (!IsSystemdHost(host)) {
        return BootUnitResult::NoSystemd;
    }
    if (!MayManageBootUnit()) {
        return BootUnitResult::NotAllowed;
    }
    const std::string path = host.m_strUnitDir + "/" + kBootUnitName;
    // Disabled only: stopping it now would give the shutdown control to the services that run.
    const bool bDisabled = RunSystemctl(host, {"disable", kBootUnitName});
    // All three steps run even when an earlier one failed. A file already gone counts as removed,
    // so a second remove can still return Done.
    const bool bRemoved = unlink(path.c_str()) == 0 || errno == ENOENT;
    const bool bReloaded = RunSystemctl(host, {"daemon-reload"});
    return bDisabled && bRemoved && bReloaded ? BootUnitResult::Done : BootUnitResult::Failed;
}
