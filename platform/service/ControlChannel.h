// The control channel between the manager and a running service's dispatcher: a Unix datagram
// socket "control" in the service's folder.
//
//   request  (manager -> dispatcher): 4 bytes, the control code, little-endian
//   reply    (dispatcher -> manager): 4 bytes, 0 when the handler ran, else an error number
//                                     (ERROR_SERVICE_CANNOT_ACCEPT_CTRL), little-endian
//
// The manager sends from an autobound abstract address connected to the dispatcher's socket, so
// the dispatcher can answer it and nobody else can; the dispatcher answers after the control
// handler has returned. Sending needs write permission on
// the socket file, which the dispatcher gives to exactly the classes (owner, group, others)
// that may write to the service's folder, that is who may stop the service. Paths are reached
// through /proc/self/fd/<folder fd>/control, so a deep system dir never meets the 108-byte
// limit of socket addresses.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

#include "platform/UniqueFd.h"

// The dispatcher's end. Bound on Open; the destructor closes it and removes the socket file
// when it is still this socket's.
class CControlListener {
public:
    CControlListener() = default;
    ~CControlListener();
    CControlListener(const CControlListener&) = delete;
    CControlListener& operator=(const CControlListener&) = delete;

    // Creates the socket in `strFolder` (replacing a stale one atomically); false on failure.
    bool Open(const std::string& strFolder);
    int Fd() const { return m_fd.Get(); }

    // Reads one request without waiting; false when none is there or it is malformed (a
    // malformed one is dropped).
    struct CRequest {
        std::uint32_t m_dwControl = 0;
        sockaddr_un m_from{};
        socklen_t m_fromLen = 0;
    };
    bool Receive(CRequest& request);
    void Reply(const CRequest& request, std::uint32_t dwResult);

private:
    CUniqueFd m_fd;
    CUniqueFd m_dirFd;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

// Sends a control to the dispatcher of the service in `strFolder` and waits up to `timeoutMs`
// for its reply. Returns the reply, or ERROR_ACCESS_DENIED (socket not writable),
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL (no dispatcher listening), ERROR_SERVICE_REQUEST_TIMEOUT.
std::uint32_t SendServiceControl(const std::string& strFolder, std::uint32_t dwControl,
                                 int timeoutMs);
