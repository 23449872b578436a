// Console key input: a test whether a key press is waiting and a read of it without echo.
#pragma once

#include <signal.h>
#include <termios.h>

// While an object lives, a terminal on standard input is in non-canonical mode without echo
// (restored by the destructor). Standard input may also be a pipe or a file, so a script can
// stop a console server by writing x; the end of input counts as no key. SIGINT, SIGTERM and
// SIGHUP do not end the process while an object lives: they are noted, for the console's loop
// to stop in order as it does on its stop key (and restore the terminal on the way out).
// Puts the terminal on standard input back into the mode it had before the first console
// object changed it (nothing when none did); for an end of the process that runs no exit
// handlers.
void RestoreConsoleMode();

class CConsoleInput {
public:
    CConsoleInput();
    ~CConsoleInput();
    CConsoleInput(const CConsoleInput&) = delete;
    CConsoleInput& operator=(const CConsoleInput&) = delete;

    // True when a key press is waiting; never blocks.
    bool KeyHit();
    // The waiting key, read without echo; -1 when there is none.
    int GetKey();
    // True once SIGINT, SIGTERM or SIGHUP has arrived while the object lived.
    bool StopSignalled() const;

private:
    static constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction m_savedActions[3]{};
    bool m_bRestore = false;  // a terminal's mode was changed and is restored at the end
    bool m_bEndOfInput = false;
    termios m_saved{};
};
