// What the host's init system does with the registered services: start those registered for
// automatic start when the machine starts, and give every running one the shutdown control
// when it shuts down.
#pragma once

#include <cstdio>

// Starts every registered service whose start type is automatic, through StartService like any
// other start; services on demand, disabled ones and ones marked for deletion stay as they are,
// and one that runs already is left running. Each start is waited for (bounded) until it has
// left its start: one that stopped instead, or is still starting, counts as failed. One line
// per service on `out`. Returns the number of services that failed to start.
int StartAutomaticServices(std::FILE* out);

// Sends every running service the shutdown control (SIGTERM to its process, as a host shutdown
// does) and waits until each reads stopped, at most `timeoutMs` in all. One line per service on
// `out`. Returns the number of services that had not stopped in time.
int ShutdownRunningServices(std::FILE* out, int timeoutMs);

// True while a registered service is not marked for deletion (the boot unit still has work).
bool AnyServiceRegistered();
