// Starting a service's program as a detached process, and the registered command's syntax.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// The program path of a registered command: `"<absolute path>"` (blanks allowed inside the
// quotes, nothing but blanks after them) or a plain absolute path without blanks or quotes.
// Empty when the command has another form. The command never reaches a shell.
std::string ProgramOfCommand(const std::string& strCommand);

// Runs `strProgram` with no arguments (argv[0] is the path) and exactly the environment `env`
// ("NAME=value" texts), detached: in a session of its own, away from the caller, working folder
// '/', standard streams on /dev/null, every other descriptor closed, SIGPIPE and SIGXFSZ
// ignored and every other signal at its default.
//
// The process's parent is a small watcher in the same session, which holds nothing of the
// caller either: when the process ends, the watcher calls `onEnd` with its id and wait status,
// then ends without reaping it, so the ended process goes to the system's reaper (or a
// subreaper) with its status, as it would without a watcher. `onEnd` runs in a forked copy of the
// caller, which may have had other threads: it may allocate, but must not take a lock that such a
// thread could have held (local time conversion, the account database); whatever it needs of those
// is prepared before the call.
//
// `beforeExec` is called in the caller with the process id once the process exists and before
// it may exec, so the caller can record it first; when it returns false the process ends
// without running the program. Returns 0 when the program was executed, else the errno of the
// failure (of fork, or of execve in the new process).
int SpawnDetached(const std::string& strProgram, const std::vector<std::string>& env,
                  const std::function<bool(pid_t)>& beforeExec,
                  const std::function<void(pid_t, int)>& onEnd = {});

// The steps of a start in the starter, for fault injection: the hook is called after each; when
// it returns false before the go-ahead, the start fails there as if the step had (a test may
// also end the process in it). Tests only; null (the default) runs every step.
enum class SpawnStep {
    Forked,    // the intermediate process has ended
    PidKnown,  // the service process's id has been read
    Recorded,  // beforeExec has recorded the process
    GoSent,    // the go-ahead is written
};
using SpawnFaultHook = bool (*)(SpawnStep step);
void SetSpawnFaultHook(SpawnFaultHook hook);
