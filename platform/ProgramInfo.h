// Where the running program lives and where its per-user and machine-wide files go.
#pragma once

#include <string>

// Full path of the running program file (from /proc/self/exe); empty when it cannot be read.
std::string GetProgramPath();

// Folder for temporary files of the user that runs the program, with a trailing '/':
// $TMPDIR when set, else /tmp/presendo-UID, created with mode 0700 and refused (empty result)
// when it is not a directory owned by this user or others may write to it.
std::string GetTempFolder();

// Folder of the machine-wide stores (registry, service database, event log):
// $PRESENDO_SYSTEM_DIR when set, else /var/lib/presendo. No trailing '/'.
std::string GetSystemDir();
