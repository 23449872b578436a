// The communication log: the one file, in the per-user temporary folder, that every socket and
// packet failure of the process is written to, a time-stamped line each, with packet dumps.
#pragma once

#include <cstdint>
#include <string>

#include "core/CPacket.h"

namespace CommLog {

// The size the log may reach: a line that would take it past this first makes the file the one
// older file (OlderPath, replacing the one there) and starts a new one, so that the two files
// together never hold much more than twice this, whatever a peer makes the program log.
inline constexpr uint64_t MAX_FILE_BYTES = 16 * 1024 * 1024;

// "PresendoComm.log" in the per-user temporary folder; empty when that folder is refused.
std::string Path();
// The older file of the log: its path with ".1" added.
std::string OlderPath();
// Appends "<local time as MM/DD/YY HH:MM:SS> - <message>\n" to the log, when it is (or is
// created as) a regular file of this user that others may not write, opened without blocking
// and never through a symbolic link; else the line is lost. A message that repeats the line or
// the group of lines before it is counted instead (core/CommLogRepeats.h) while the file still
// ends with what this process wrote. Lines of all threads of the process take turns and never
// interleave; a line that cannot be written is lost.
void Write(const std::string& strMessage);
// Replaces MAX_FILE_BYTES for this process, so tests need not write 16 MiB.
void SetMaxFileBytes(uint64_t nBytes);
// Sets the packet's length to nCount, rewinds it, reads it and writes its first 200 bytes to
// the log, each as "%x" of the byte taken as a signed 8-bit value (7f, 0, ffffff80), without
// separators; an empty dump writes a line with the time only.
void DumpPacket(CPacket& packet, uint32_t nCount);

}  // namespace CommLog
