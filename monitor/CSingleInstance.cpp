// Single-instance rule over a lock file and a local socket.
#include "monitor/CSingleInstance.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/ProgramInfo.h"

namespace {
const QByteArray kActivate = "activate\n";
const QByteArray kOk = "ok\n";

// Whether the path may be trusted as one of this monitor's own files: absent, or of the given
// file type, owned by this user and writable by nobody else. In a temporary folder that others
// may write in, another user's file (a lock naming a live process, a socket of theirs) would
// otherwise end this monitor as if another one ran, or receive its request.
bool IsAbsentOrOwn(const QString& strPath, mode_t nType) {
    struct stat st {};
    if (lstat(QFile::encodeName(strPath).constData(), &st) != 0) {
        return errno == ENOENT;
    }
    return (st.st_mode & S_IFMT) == nType && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A socket address holds at most sizeof(sun_path) - 1 bytes of path, and the local server
// refuses a path of that very length (it binds with one byte more). A longer path is reached
// through the folder kept open (as the control channel does), so a deep temporary folder still
// gets its socket.
QString SocketAddress(const QString& strPath, CUniqueFd& folder) {
    if (static_cast<size_t>(QFile::encodeName(strPath).size()) + 1 <
        sizeof(sockaddr_un{}.sun_path)) {
        return strPath;
    }
    const QFileInfo info(strPath);
    folder.Reset(open(QFile::encodeName(info.absolutePath()).constData(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.IsValid()) {
        return strPath;
    }
    return QStringLiteral("/proc/self/fd/%1/%2").arg(folder.Get()).arg(info.fileName());
}

// Starting without the check, with the reason on standard error.
bool RunUnguarded(const char* pszWhy) {
    std::fprintf(stderr, "PresendoServerMonitor: %s; the single-instance check is off\n", pszWhy);
    return true;
}

// An X display name in one spelling per display and screen: "[host]:number[.screen]", where the
// local host may be spelt as nothing or "unix" and the screen defaults to 0, so that ":0",
// ":0.0", "unix:0" and "unix:0.0" name the same desktop.
QString CanonicalXDisplay(const QString& strDisplay) {
    const qsizetype nColon = strDisplay.lastIndexOf(QLatin1Char(':'));
    if (nColon < 0) {
        return strDisplay;
    }
    QString strHost = strDisplay.left(nColon);
    QString strNumber = strDisplay.mid(nColon + 1);
    if (strHost == QLatin1String("unix")) {
        strHost.clear();
    }
    if (!strNumber.contains(QLatin1Char('.'))) {
        strNumber += QStringLiteral(".0");
    }
    return strHost + QLatin1Char(':') + strNumber;
}

// The display a window of this process appears on, as file-name characters only.
QString DisplayName() {
    QString display = CanonicalXDisplay(qEnvironmentVariable("DISPLAY"));
    if (display.isEmpty()) {
        display = qEnvironmentVariable("WAYLAND_DISPLAY");
    }
    if (display.isEmpty()) {
        display = QStringLiteral("none");
    }
    for (QChar& ch : display) {
        if (!ch.isLetterOrNumber() && ch != '.' && ch != '-') {
            ch = '_';
        }
    }
    return display;
}
}  // namespace

CSingleInstance::CSingleInstance(const QString& strKey)
    : m_strPath(ServerPath(strKey)), m_strAddress(SocketAddress(m_strPath, m_folder)) {
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &CSingleInstance::OnNewConnection);
}

CSingleInstance::~CSingleInstance() {
    m_server.close();
}

QString CSingleInstance::ServerPath(const QString& strKey) {
    const std::string folder = GetTempFolder();
    if (folder.empty()) {
        return {};
    }
    // Absolute, since a local server takes a relative name as relative to its own temp folder.
    return QFileInfo(QString::fromStdString(folder) +
                     QStringLiteral("%1-%2-%3").arg(strKey).arg(geteuid()).arg(DisplayName()))
        .absoluteFilePath();
}

bool CSingleInstance::Acquire(int nTimeoutMs) {
    if (m_strPath.isEmpty()) {
        // Without a private folder there is no safe place for the lock: run unguarded.
        return RunUnguarded("no private temporary folder");
    }
    const QString strLockPath = m_strPath + QStringLiteral(".lock");
    if (!IsAbsentOrOwn(strLockPath, S_IFREG)) {
        return RunUnguarded("the lock file is not the user's own");
    }
    m_pLock = std::make_unique<QLockFile>(strLockPath);
    // A lock is stale only when the process that holds it is gone.
    m_pLock->setStaleLockTime(0);
    if (m_pLock->tryLock(0)) {
        QLocalServer::removeServer(m_strAddress);
        if (!m_server.listen(m_strAddress)) {
            std::fprintf(stderr, "PresendoServerMonitor: cannot listen on %s: %s\n",
                         qPrintable(m_strPath), qPrintable(m_server.errorString()));
        }
        return true;
    }
    m_pLock.reset();
    if (!IsAbsentOrOwn(m_strPath, S_IFSOCK)) {
        return RunUnguarded("the socket is not the user's own");
    }

    // Another monitor holds the lock; it may not listen yet, so try until the deadline.
    const QDeadlineTimer deadline(nTimeoutMs);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(m_strAddress);
        if (socket.waitForConnected(
                static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
            socket.write(kActivate);
            socket.waitForBytesWritten(
                static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
            while (!socket.canReadLine() && socket.waitForReadyRead(static_cast<int>(
                                                std::max<qint64>(1, deadline.remainingTime())))) {
            }
            return false;
        }
        QThread::msleep(50);
    }
    return false;
}

void CSingleInstance::OnNewConnection() {
    while (QLocalSocket* pSocket = m_server.nextPendingConnection()) {
        connect(pSocket, &QLocalSocket::disconnected, pSocket, &QObject::deleteLater);
        connect(pSocket, &QLocalSocket::readyRead, this, [this, pSocket] {
            if (!pSocket->canReadLine()) {
                if (pSocket->bytesAvailable() > 64) {
                    pSocket->disconnectFromServer();
                }
                return;
            }
            const QByteArray line = pSocket->readLine(64);
            if (line == kActivate) {
                emit ActivateRequested();
                pSocket->write(kOk);
                pSocket->flush();
            }
            pSocket->disconnectFromServer();
        });
    }
}
