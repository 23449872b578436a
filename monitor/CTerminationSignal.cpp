// SIGTERM turned into a Qt signal through a pipe.
#include "monitor/CTerminationSignal.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace {
// The pipe's writing end for the handler; -1 while no object is there.
volatile sig_atomic_t g_nWriteFd = -1;

void OnTerm(int) {
    const int nSavedErrno = errno;
    const int fd = g_nWriteFd;
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already holds a byte that wakes the reader.
        [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
    }
    errno = nSavedErrno;
}
}  // namespace

CTerminationSignal::CTerminationSignal() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    m_readEnd.Reset(fds[0]);
    m_writeEnd.Reset(fds[1]);
    m_pNotifier = std::make_unique<QSocketNotifier>(m_readEnd.Get(), QSocketNotifier::Read);
    connect(m_pNotifier.get(), &QSocketNotifier::activated, this, &CTerminationSignal::OnReadable);
    g_nWriteFd = m_writeEnd.Get();
    struct sigaction action {};
    action.sa_handler = OnTerm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    m_bInstalled = sigaction(SIGTERM, &action, &m_oldAction) == 0;
}

CTerminationSignal::~CTerminationSignal() {
    if (m_bInstalled) {
        sigaction(SIGTERM, &m_oldAction, nullptr);
    }
    g_nWriteFd = -1;
}

void CTerminationSignal::OnReadable() {
    std::array<char, 64> buffer{};
    while (read(m_readEnd.Get(), buffer.data(), buffer.size()) > 0) {
    }
    emit Terminated();
}
