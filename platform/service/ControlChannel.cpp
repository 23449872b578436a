// The control channel's datagram socket: binding with the right permissions, requests, replies.
#include "platform/service/ControlChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/Endian.h"
#include "platform/service/LastError.h"

namespace {

constexpr const char* kSocketName = "control";

// Address of `name` in the folder open as `dirFd`.
bool AddressIn(int dirFd, const char* name, sockaddr_un& addr, socklen_t& len) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    const int n =
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "/proc/self/fd/%d/%s", dirFd, name);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(addr.sun_path)) {
        return false;
    }
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(n) + 1);
    return true;
}

// The socket's mode: read and write for each class that may write to the folder.
mode_t SocketMode(mode_t folderMode) {
    mode_t mode = 0;
    if (folderMode & S_IWUSR)
        mode |= S_IRUSR | S_IWUSR;
    if (folderMode & S_IWGRP)
        mode |= S_IRGRP | S_IWGRP;
    if (folderMode & S_IWOTH)
        mode |= S_IROTH | S_IWOTH;
    return mode;
}

}  // namespace

CControlListener::~CControlListener() {
    m_fd.Reset();
    if (m_dirFd.IsValid()) {
        // Remove the socket file only when it is still ours: a later dispatcher of the same
        // service may have replaced it.
        struct stat st {};
        if (fstatat(m_dirFd.Get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == m_dev && st.st_ino == m_ino) {
            unlinkat(m_dirFd.Get(), kSocketName, 0);
        }
    }
}

bool CControlListener::Open(const std::string& strFolder) {
    CUniqueFd dir(open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folderStat {};
    if (dir.Get() < 0 || fstat(dir.Get(), &folderStat) != 0) {
        return false;
    }
    // Bind inside a private folder first and give the socket its mode there, so that it is
    // never reachable with the umask's looser mode; then move it into place in one rename.
    const std::string strPrivate = ".control." + std::to_string(getpid());
    unlinkat(dir.Get(), (strPrivate + "/" + kSocketName).c_str(), 0);
    unlinkat(dir.Get(), strPrivate.c_str(), AT_REMOVEDIR);
    if (mkdirat(dir.Get(), strPrivate.c_str(), 0700) != 0) {
        return false;
    }
    bool bOk = false;
    CUniqueFd priv(openat(dir.Get(), strPrivate.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    CUniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    socklen_t len = 0;
    if (priv.Get() >= 0 && sock.Get() >= 0 && AddressIn(priv.Get(), kSocketName, addr, len) &&
        bind(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
        // The owner stays the process's, which may write to the folder; the group follows the
        // folder's so that a group allowed to stop the service keeps that right.
        (void)fchownat(priv.Get(), kSocketName, static_cast<uid_t>(-1), folderStat.st_gid,
                       AT_SYMLINK_NOFOLLOW);
        struct stat st {};
        bOk = fchmodat(priv.Get(), kSocketName, SocketMode(folderStat.st_mode), 0) == 0 &&
              renameat(priv.Get(), kSocketName, dir.Get(), kSocketName) == 0 &&
              fstatat(dir.Get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0;
        m_dev = st.st_dev;
        m_ino = st.st_ino;
    }
    unlinkat(priv.Get() >= 0 ? priv.Get() : dir.Get(), kSocketName, 0);
    unlinkat(dir.Get(), strPrivate.c_str(), AT_REMOVEDIR);
    if (!bOk) {
        return false;
    }
    m_fd = std::move(sock);
    m_dirFd = std::move(dir);
    return true;
}

bool CControlListener::Receive(CRequest& request) {
    uint8_t buf[8];
    request.m_fromLen = sizeof(request.m_from);
    const ssize_t n = recvfrom(m_fd.Get(), buf, sizeof(buf), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&request.m_from), &request.m_fromLen);
    if (n != 4) {
        return false;
    }
    request.m_dwControl = DecodeLE32(buf);
    return true;
}

void CControlListener::Reply(const CRequest& request, std::uint32_t dwResult) {
    if (request.m_fromLen <= sizeof(sa_family_t)) {
        return;  // an unbound sender cannot be answered
    }
    uint8_t buf[4];
    EncodeLE32(buf, dwResult);
    (void)sendto(m_fd.Get(), buf, sizeof(buf), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&request.m_from), request.m_fromLen);
}

std::uint32_t SendServiceControl(const std::string& strFolder, std::uint32_t dwControl,
                                 int timeoutMs) {
    CUniqueFd dir(open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    CUniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (dir.Get() < 0 || sock.Get() < 0) {
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    // Autobind: an address of the abstract namespace that the reply goes to.
    sa_family_t family = AF_UNIX;
    if (bind(sock.Get(), reinterpret_cast<const sockaddr*>(&family), sizeof(family)) != 0) {
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    sockaddr_un addr{};
    socklen_t len = 0;
    if (!AddressIn(dir.Get(), kSocketName, addr, len)) {
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    // Connected, the socket takes datagrams from the dispatcher's socket only, so nobody else
    // can answer in its place.
    if (connect(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        return (errno == EACCES || errno == EPERM) ? ERROR_ACCESS_DENIED
                                                   : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    uint8_t buf[4];
    EncodeLE32(buf, dwControl);
    if (send(sock.Get(), buf, sizeof(buf), MSG_DONTWAIT | MSG_NOSIGNAL) != 4) {
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        }
        pollfd pfd{sock.Get(), POLLIN, 0};
        const int r = poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        }
        uint8_t reply[8];
        const ssize_t n = recv(sock.Get(), reply, sizeof(reply), MSG_DONTWAIT);
        if (n == 4) {
            return DecodeLE32(reply);
        }
    }
}
