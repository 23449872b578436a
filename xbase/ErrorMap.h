// The engine error codes for system errors (errno) of opening, creating and writing files.
#pragma once

namespace xb {

// A failed open of an existing file: -64 missing file or folder, -61 no permission, -63 too many
// open files, -920 no memory, else -60.
int OpenErrorCode(int err);
// A failed exclusive create: -120 for a full disk, -63, -920, else -20 (an existing file among
// others).
int CreateErrorCode(int err);
// A failed write: -920 for no memory, else -120 (a full disk, a read-only file, a file size limit).
int WriteErrorCode(int err);

}  // namespace xb
