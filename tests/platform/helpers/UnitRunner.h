// Runs the boot unit's entries the way systemd runs them: the ExecStart/ExecStop command line
// split on blanks outside double quotes, no shell, an environment made of the unit's
// Environment= settings and a fixed PATH only, standard input on /dev/null, working folder '/',
// and the exit code as the unit's success (0) or failure.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildWait.h"

namespace unittest {

struct CUnitEntries {
    std::vector<std::string> m_env;
    std::string m_strStart;
    std::string m_strStop;
};

inline std::string Unquoted(const std::string& value) {
    return value.size() >= 2 && value.front() == '"' && value.back() == '"'
               ? value.substr(1, value.size() - 2)
               : value;
}

inline CUnitEntries ParseUnit(const std::string& text) {
    CUnitEntries entries;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "Environment") {
            entries.m_env.push_back(Unquoted(value));
        } else if (key == "ExecStart") {
            entries.m_strStart = value;
        } else if (key == "ExecStop") {
            entries.m_strStop = value;
        }
    }
    return entries;
}

inline std::vector<std::string> SplitCommand(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool bQuoted = false;
    bool bInWord = false;
    for (const char c : line) {
        if (c == '"') {
            bQuoted = !bQuoted;
            bInWord = true;
        } else if (c == ' ' && !bQuoted) {
            if (bInWord) {
                words.push_back(word);
            }
            word.clear();
            bInWord = false;
        } else {
            word += c;
            bInWord = true;
        }
    }
    if (bInWord) {
        words.push_back(word);
    }
    return words;
}

// The exit code of the command (-1 when it did not exit by itself within `seconds`, or was
// killed); its standard output goes to `out`.
inline int RunUnitCommand(const std::string& line, const std::vector<std::string>& unitEnv,
                          std::string* out = nullptr, int seconds = 120) {
    std::vector<std::string> words = SplitCommand(line);
    std::vector<std::string> env = unitEnv;
    env.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin");
    // The sanitizer builds' options are the test run's, not the unit's.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            env.push_back(std::string(name) + "=" + value);
        }
    }
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    if (words.empty()) {
        return -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(fds[1], 1) < 0 || chdir("/") != 0) {
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    // Read until end of file: a service it started that kept the pipe would hold this up,
    // so the bound applies here too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string text;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = left > 0 ? poll(&pfd, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        char buf[512];
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (!WaitForChild(pid, status)) {
        status = -1;
    }
    if (out != nullptr) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace unittest
