// The file-size limit (RLIMIT_FSIZE) as a write error: every program of the system ignores
// SIGXFSZ from its first line, so that a write the limit refuses fails with EFBIG, as a write
// to a full disk fails with ENOSPC, and goes the way of every failed write instead of ending
// the process where it stands.
#pragma once

// Sets SIGXFSZ to ignored. An ignored signal stays ignored across fork and exec, so the
// programs this one starts write under the limit the same way.
void IgnoreFileSizeSignal();
