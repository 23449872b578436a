// Console key input on a terminal, a pipe or a file.
#include "platform/Console.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iterator>

namespace {

// The terminal's mode before the first change, put back also when the process ends while a
// console object is still alive: by an exit handler, or by RestoreConsoleMode for an end that
// runs no exit handlers (the database error hook's).
termios g_originalMode{};
bool g_bModeChanged = false;

volatile std::sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int sig) {
    g_stopSignal = sig;
}

void RestoreTerminalAtExit() {
    if (g_bModeChanged) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_originalMode);
    }
}

}  // namespace

void RestoreConsoleMode() {
    RestoreTerminalAtExit();
}

CConsoleInput::CConsoleInput() {
    g_stopSignal = 0;
    struct sigaction onStop {};
    onStop.sa_handler = OnStopSignal;
    sigemptyset(&onStop.sa_mask);
    onStop.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        sigaction(kStopSignals[i], &onStop, &m_savedActions[i]);
    }
    termios current{};
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &current) == 0) {
        m_saved = current;
        termios raw = current;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        m_bRestore = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        if (m_bRestore && !g_bModeChanged) {
            g_originalMode = current;
            g_bModeChanged = true;
            std::atexit(RestoreTerminalAtExit);
        }
    }
}

CConsoleInput::~CConsoleInput() {
    if (m_bRestore) {
        tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        sigaction(kStopSignals[i], &m_savedActions[i], nullptr);
    }
}

bool CConsoleInput::StopSignalled() const {
    return g_stopSignal != 0;
}

bool CConsoleInput::KeyHit() {
    if (m_bEndOfInput) {
        return false;
    }
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0) {
        return false;
    }
    if ((pfd.revents & POLLIN) != 0) {
        return true;
    }
    // Hang-up or error without data: nothing more will come.
    m_bEndOfInput = (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    return false;
}

int CConsoleInput::GetKey() {
    if (!KeyHit()) {
        return -1;
    }
    unsigned char ch = 0;
    const ssize_t n = read(STDIN_FILENO, &ch, 1);
    if (n <= 0) {
        m_bEndOfInput = true;  // end of a pipe or file
        return -1;
    }
    return ch;
}
