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
// ("NAME=value" texts), detached: in a session of its own, adopted away from the caller (double
// fork), working folder '/', standard streams on /dev/null, every other descriptor closed.
//
// `beforeExec` is called in the caller with the process id once the process exists and before
// it may exec, so the caller can record it first; when it returns false the process ends
// without running the program. Returns 0 when the program was executed, else the errno of the
// failure (of fork, or of execve in the new process).
int SpawnDetached(const std::string& strProgram, const std::vector<std::string>& env,
                  const std::function<bool(pid_t)>& beforeExec);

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
