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
    // with neither, whatever its starter had.
    for (int sig = 1; sig < NSIG; ++sig) {
        signal(sig, SIG_DFL);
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
                  const std::function<bool(pid_t)>& beforeExec) {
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
        // Intermediate process: a new session, then the service process, whose id goes to the
        // caller; exiting right away hands the service process to the system's reaper.
        setsid();
        goPipe.CloseWrite();
        const pid_t second = fork();
        if (second == 0) {
            RunChild(program.c_str(), argv, envp.data(), goPipe.Read(), errPipe.Write());
        }
        const pid_t sent = second;
        WriteExactly(pidPipe.Write(), &sent, sizeof(sent));
        _exit(second < 0 ? 1 : 0);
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
