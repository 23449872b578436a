// Descriptors of tables that were just closed without error, kept for the next open of the same
// path. What an open that takes one back gets is what a fresh open would give: a parked table
// holds no lock, so other processes may open it exclusively, lock its records or pack it
// meanwhile, and whoever takes it back (Data4::Resume) keeps it only when the name still stands
// for the same table and memo file (device, inode, mode, owner), no switch to a packed pair is
// under way, and the header, read again, has the layout it had; else the file is opened afresh.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "xbase/FileHandle.h"
#include "xbase/FileIdentity.h"
#include "xbase/Memo4.h"
#include "xbase/TableLayout.h"

namespace xb {

struct ParkedTable {
    CFileHandle file;
    bool bReadOnly = false;
    FileIdentity identity;
    // The header as it was read when the table was last opened, and what it said.
    std::vector<uint8_t> header;
    TableLayout layout;
    std::unique_ptr<CMemo4> memo;
};

class CParkedTables {
public:
    // Takes the table kept for path out of the store; none when there is none.
    std::optional<ParkedTable> Take(const std::string& path);
    // Keeps a table that holds no lock for the next open of path.
    void Park(const std::string& path, ParkedTable table);
    // Closes every kept descriptor.
    void Clear();

private:
    // A few tables at most: the board opens two.
    static constexpr size_t kMaxParked = 8;

    std::mutex m_mutex;
    std::map<std::string, ParkedTable> m_tables;
};

}  // namespace xb
