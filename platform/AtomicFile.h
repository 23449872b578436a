// Replacing a file in one step: readers, and the file after a crash, see the old content or the
// new, whole, never a part of either.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// Writes content to a temporary file in the folder of strPath, gives it `mode` (whatever the
// umask), syncs it, renames it over strPath and syncs the folder, so that the rename itself
// survives a crash. The temporary file is strTempPath when one is given: a name the caller's
// lock makes its own, so one that a crash left behind is removed first; else a name of its own
// beside strPath. False on failure, with errno set: strPath is then as it was and the temporary
// file is gone.
bool ReplaceFileAtomically(const std::string& strPath, std::string_view content, mode_t mode,
                           const std::string& strTempPath = {});
