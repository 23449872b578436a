// The systemd unit that starts the automatic services when the machine starts and gives the
// running ones the shutdown control when it shuts down: its text, and installing, enabling,
// disabling and removing it.
#pragma once

#include <string>

inline constexpr const char* kBootUnitName = "presendo-services.service";
// The program the unit runs, in the folder of the server's program.
inline constexpr const char* kBootProgramName = "presendo-services";

// Where the host keeps its units; tests point these at folders and a program of their own.
struct CBootUnitHost {
    std::string m_strRunDir = "/run/systemd/system";  // present when systemd runs the host
    std::string m_strUnitDir = "/etc/systemd/system";
    std::string m_strSystemctl = "/usr/bin/systemctl";
};

// The unit for the boot program in `programFolder`, serving the service database of
// `systemDir`.
std::string BootUnitText(const std::string& programFolder, const std::string& systemDir);

enum class BootUnitResult {
    Done,        // installed, enabled and its start entry run, or disabled and removed
    NoSystemd,   // the host is not run by systemd
    NotAllowed,  // not root, or not the machine's own service database
    Failed,      // the file could not be written or systemctl failed
};

// Writes the unit for `programFolder` and the current system dir, then reloads systemd,
// enables the unit and has it start the automatic services (it starts when it is not active,
// and reloads when it is: either runs its start entry), so that they run in the unit and not in
// the caller's session (whether they reached running is for the caller to read). Only root, and
// only for the machine's own database (PRESENDO_SYSTEM_DIR not set).
BootUnitResult InstallBootUnit(const std::string& programFolder, const CBootUnitHost& host = {});
// Disables the unit and removes its file (the services keep running until the shutdown).
BootUnitResult RemoveBootUnit(const CBootUnitHost& host = {});
