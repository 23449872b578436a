// The switch of a table and its memo file to the packed pair, all at once across a crash.
//
// A pack of a table with a memo file writes both new files whole under the names with ".pack"
// appended and syncs them; then the switch marker (the table's name with ".switch" appended) is
// created and synced with the folder: that is the commit. The memo file is renamed in, then the
// table, and the marker goes last. Whoever finds the marker while holding the table (a killed
// pack's locks are gone) finishes the renames; ".pack" files without a marker are a pack that
// never committed and are removed. An open that finds the marker waits for the switch to end,
// so that it never pairs a table with the other one's memo file.
#pragma once

#include <string>

namespace xb {

std::string PackedPath(const std::string& path);
std::string SwitchMarkerPath(const std::string& tablePath);
// True when the marker of the table's switch is there.
bool SwitchPending(const std::string& tablePath);
// fsync of the folder that holds path, so that a name just given to a file stays given.
void SyncFolderOf(const std::string& path);
// Creates the marker and syncs it and the folder; 0, or -1 with errno set (a marker that was
// made on the way is removed again).
int CommitSwitch(const std::string& tablePath);
// Renames the packed memo file and then the packed table over the old ones (a name already
// moved is passed over) and removes the marker; 0, or -1 with errno set at the first failure.
int CompleteSwitch(const std::string& tablePath, const std::string& memoPath);
// Removes the packed files of a switch that was never committed.
void DropUnfinished(const std::string& tablePath, const std::string& memoPath);

}  // namespace xb
