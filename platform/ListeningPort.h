// Which process holds a listening TCP port of this machine, read from the system's socket
// tables: Install checks with it that the service it started holds its status port, and the
// tests that a program they started holds its ports.
#pragma once

#include <sys/types.h>

#include <cstdint>

// Whether process pid holds the socket that listens on the IPv4 address and port (address in
// host byte order). False when no socket listens there, when another process's does, and when
// the process's descriptors cannot be read (another user's process without the right to).
bool ProcessListensOn(pid_t pid, uint32_t nAddress, int nPort);
// The same for a socket that listens on the port at any IPv4 address.
bool ProcessListensOn(pid_t pid, int nPort);
