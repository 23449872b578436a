// One monitor per user and display: the first start takes a lock file and listens on a local
// socket in the user's private temporary folder; a later start finds the lock, asks the first
// over the socket to come forward, and ends.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

#include "platform/UniqueFd.h"

class CSingleInstance : public QObject {
    Q_OBJECT

public:
    // strKey names the program ("PresendoServerMonitor"); the user id and the display are added
    // to it, so other users and other displays run monitors of their own.
    explicit CSingleInstance(const QString& strKey);
    ~CSingleInstance() override;

    // True when this process is the first: it then answers later starts (ActivateRequested).
    // False when another one runs; that one has been asked to come forward (within nTimeoutMs).
    // A lock file or socket in the folder that is not this user's own (or that others may
    // write) is not trusted: the monitor then starts without the check (true).
    bool Acquire(int nTimeoutMs = 5000);

    // The socket path: <private temp folder><key>-<uid>-<display>, the display in one spelling
    // per X display and screen (":0" and ":0.0" are one); the lock is this plus
    // ".lock". Empty when the user has no private temporary folder.
    static QString ServerPath(const QString& strKey);

signals:
    // A later start asked this one to come forward.
    void ActivateRequested();

private:
    void OnNewConnection();

    QString m_strPath;
    // The socket's folder, kept open when the path is too long for a socket address; then
    // m_strAddress reaches the socket through it. Declared before the server, which removes its
    // socket file when it closes.
    CUniqueFd m_folder;
    QString m_strAddress;
    std::unique_ptr<QLockFile> m_pLock;
    QLocalServer m_server;
};
