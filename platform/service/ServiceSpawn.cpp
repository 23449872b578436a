// Double fork into a new session, with a go-ahead pipe and an exec-error pipe.
#include "platform/service/ServiceSpawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/FdIo.h"
#include "platform/UniqueFd.h"

namespace {

// Both ends of a close-on-exec pipe; neither is open when the pipe could not be made.
class CPipe {
public:
    CPipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            m_read.Reset(fds[0]);
            m_write.Reset(fds[1]);
        }
    }
    bool IsOpen() const { return m_read.IsValid(); }
    int Read() const { return m_read.Get(); }
    int Write() const { return m_write.Get(); }
    void CloseRead() { m_read.Reset(); }
    void CloseWrite() { m_write.Reset(); }

private:
    CUniqueFd m_read;
    CUniqueFd m_write;
};

// The new process, between fork and exec: only async-signal-safe calls from here on. It keeps
// nothing of its starter: before it waits for the go-ahead it puts its standard streams on
// /dev/null and closes every descriptor but the two pipe ends it needs, so neither the
// starter's locks nor its output pipes live on in it, and a starter that dies before the
// go-ahead (the go pipe then reads end of file) ends it.
[[noreturn]] void RunChild(const char* pszProgram, char* const* argv, char* const* envp, int goFd,
                           int errFd) {
    // The two ends move to 3 (error pipe) and 4 (go pipe), both close-on-exec, through
    // descriptors above them so that neither overwrites the other.
    const int goHigh = fcntl(goFd, F_DUPFD_CLOEXEC, 10);
    const int errHigh = fcntl(errFd, F_DUPFD_CLOEXEC, 10);
    if (goHigh < 0 || errHigh < 0 || dup3(errHigh, 3, O_CLOEXEC) < 0 ||
        dup3(goHigh, 4, O_CLOEXEC) < 0) {
        _exit(127);
    }
    close_range(5, UINT_MAX, 0);
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(devNull, 1) < 0 || dup2(devNull, 2) < 0) {
        const int err = devNull < 0 ? errno : EBADF;
        WriteExactly(3, &err, sizeof(err));
        _exit(127);
    }
    if (devNull > 4) {
        close(devNull);
    }
    char go = 0;
    if (!ReadExactly(4, &go, 1) || go != 'g') {
        _exit(127);
    }
    close(4);
    // Signal dispositions set to "ignore" and the signal mask survive exec: the service starts
    // with neither, whatever its starter had, but for the two it always ignores: a peer that
    // closed (SIGPIPE) and a file-size limit (SIGXFSZ) become write errors it can report.
    for (int sig = 1; sig < NSIG; ++sig) {
        signal(sig, sig == SIGPIPE || sig == SIGXFSZ ? SIG_IGN : SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir("/") != 0) {
        const int err = errno;
        WriteExactly(3, &err, sizeof(err));
        _exit(127);
    }
    execve(pszProgram, argv, envp);
    const int err = errno;
    WriteExactly(3, &err, sizeof(err));
    _exit(127);
}

// The watcher: the service process's parent for its whole life. It keeps no descriptor of its
// starter (standard streams on /dev/null, every other one closed) and no handler or mask of
// its signals, waits for the service process to end and hands its wait status to `onEnd`.
[[noreturn]] void RunWatcher(pid_t service, const std::function<void(pid_t, int)>& onEnd) {
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull >= 0) {
        dup3(devNull, 0, 0);
        dup3(devNull, 1, 0);
        dup3(devNull, 2, 0);
    }
    close_range(3, UINT_MAX, 0);
    for (int sig = 1; sig < NSIG; ++sig) {
        signal(sig, sig == SIGPIPE ? SIG_IGN : SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    (void)!chdir("/");
    // The end is looked at, not reaped: the ended process goes on to the system's reaper with
    // the watcher's own end, as a detached process does, and whoever reaps it sees its status.
    siginfo_t info{};
    int rc = -1;
    do {
        rc = waitid(P_PID, static_cast<id_t>(service), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && onEnd) {
        const int status = info.si_code == CLD_EXITED   ? (info.si_status & 0xFF) << 8
                           : info.si_code == CLD_DUMPED ? (info.si_status & 0x7F) | 0x80
                                                        : info.si_status & 0x7F;
        try {
            onEnd(service, status);
        } catch (...) {
            // nothing is left to tell: the watcher ends all the same
        }
    }
    _exit(0);
}

SpawnFaultHook g_faultHook = nullptr;

// False when a test's fault hook makes this step fail.
bool PassStep(SpawnStep step) {
    return g_faultHook == nullptr || g_faultHook(step);
}

}  // namespace

void SetSpawnFaultHook(SpawnFaultHook hook) {
    g_faultHook = hook;
}

std::string ProgramOfCommand(const std::string& strCommand) {
    std::string path;
    if (!strCommand.empty() && strCommand[0] == '"') {
        const size_t close = strCommand.find('"', 1);
        if (close == std::string::npos) {
            return {};
        }
        path = strCommand.substr(1, close - 1);
        if (strCommand.find_first_not_of(" \t", close + 1) != std::string::npos) {
            return {};
        }
    } else {
        if (strCommand.find_first_of(" \t\"") != std::string::npos) {
            return {};
        }
        path = strCommand;
    }
    if (path.empty() || path[0] != '/') {
        return {};
    }
    return path;
}

int SpawnDetached(const std::string& strProgram, const std::vector<std::string>& env,
                  const std::function<bool(pid_t)>& beforeExec,
                  const std::function<void(pid_t, int)>& onEnd) {
    // Everything the child needs is prepared before fork: after it, a multi-threaded caller's
    // child may not allocate.
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const std::string& entry : env) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    std::string program = strProgram;
    char* argv[] = {program.data(), nullptr};

    CPipe pidPipe;
    CPipe goPipe;
    CPipe errPipe;
    if (!pidPipe.IsOpen() || !goPipe.IsOpen() || !errPipe.IsOpen()) {
        return errno != 0 ? errno : EMFILE;
    }
    const pid_t first = fork();
    if (first < 0) {
        return errno;
    }
    if (first == 0) {
        // Intermediate process: a new session and the watcher in it; exiting right away hands
        // the watcher to the system's reaper. The watcher starts the service process, whose id
        // goes to the caller, and stays its parent.
        setsid();
        goPipe.CloseWrite();
        const pid_t watcher = fork();
        if (watcher != 0) {
            _exit(watcher < 0 ? 1 : 0);
        }
        const pid_t service = fork();
        if (service == 0) {
            RunChild(program.c_str(), argv, envp.data(), goPipe.Read(), errPipe.Write());
        }
        const pid_t sent = service;
        WriteExactly(pidPipe.Write(), &sent, sizeof(sent));
        if (service < 0) {
            _exit(1);
        }
        RunWatcher(service, onEnd);
    }
    pidPipe.CloseWrite();
    goPipe.CloseRead();
    errPipe.CloseWrite();
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    if (!PassStep(SpawnStep::Forked)) {
        return ECANCELED;
    }
    pid_t service = -1;
    if (!ReadExactly(pidPipe.Read(), &service, sizeof(service)) || service <= 0) {
        return EAGAIN;
    }
    if (!PassStep(SpawnStep::PidKnown) || !beforeExec(service) || !PassStep(SpawnStep::Recorded)) {
        return ECANCELED;  // closing the go pipe without the go-ahead ends the process
    }
    const char go = 'g';
    WriteExactly(goPipe.Write(), &go, 1);
    goPipe.CloseWrite();
    (void)PassStep(SpawnStep::GoSent);  // past the go-ahead the program runs whatever happens
    int execErrno = 0;
    if (ReadExactly(errPipe.Read(), &execErrno, sizeof(execErrno))) {
        return execErrno != 0 ? execErrno : ENOEXEC;
    }
    return 0;
}
