// SIGTERM (what a desktop session's end or a "kill" sends) as a Qt signal on the window thread:
// the handler only writes a byte to a pipe, whose reading end a socket notifier watches, so that
// the program can end as its Exit does (saving its window placement) instead of dying at once.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <signal.h>

#include <memory>

#include "platform/UniqueFd.h"

class CTerminationSignal : public QObject {
    Q_OBJECT

public:
    // Takes over SIGTERM for the life of the object; one object at a time.
    CTerminationSignal();
    // Puts the handler that was there before back.
    ~CTerminationSignal() override;
    CTerminationSignal(const CTerminationSignal&) = delete;
    CTerminationSignal& operator=(const CTerminationSignal&) = delete;

signals:
    // SIGTERM arrived (once for any number of them between two turns of the event loop).
    void Terminated();

private:
    void OnReadable();

    CUniqueFd m_readEnd;
    CUniqueFd m_writeEnd;
    std::unique_ptr<QSocketNotifier> m_pNotifier;
    struct sigaction m_oldAction {};
    bool m_bInstalled = false;
};
