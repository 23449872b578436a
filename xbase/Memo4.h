// The memo file of an open table: reads a memo by its block number and writes a changed memo
// to new blocks at the end of the file (MemoFormat.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "xbase/FileHandle.h"
#include "xbase/FileIdentity.h"

class Code4;

namespace xb {

// The second text of the error of a memo that cannot be read: the record that points at it.
std::string MemoRecordText(long recNo);

class CMemo4 {
public:
    CMemo4(Code4* c4, std::string path) : m_c4(c4), m_strPath(std::move(path)) {}

    // Opens the existing memo file (read-only when it may not be written); 0 or the error4 code.
    int Open(bool bExclusive);
    // The header of a descriptor kept from an earlier open of the same file is read again when
    // the block size is next needed (EnsureHeader), so that an open that reads no memo pays
    // nothing for it.
    void HeaderUnread() { m_blockSize = 0; }
    // Reads the header unless this open read it already; 0 or the error4 code.
    int EnsureHeader() { return m_blockSize != 0 ? 0 : ReadHeader(); }
    // Creates a new, empty memo file (an existing file is XB_ERR_CREATE); 0 or the error4 code.
    // On success the caller owns the file and removes it with Remove() when the table fails.
    int Create();
    void Remove();
    // The file was given another name (a new file moved into place); the handle stays open.
    void Renamed(std::string path) { m_strPath = std::move(path); }
    int Close() { return m_file.Close(); }
    // Takes over the compacted memo file that a pack wrote with this file's block size; its
    // name follows with Renamed.
    void Replace(CFileHandle file) { m_file = std::move(file); }
    int Fd() const { return m_file.Get(); }
    // fsync of the memo file; 0 or -1 with errno set.
    int Sync();

    // The text of the memo at block (block 0: no memo, the empty text); 0 or XB_ERR_READ, whose
    // second text names recNo, the record that points at the memo.
    int Read(uint32_t block, std::string& text, long recNo);
    // Writes text as a new memo and gives its block (0 for the empty text, which needs none);
    // 0 or the error4 code. The text is in the file before the call returns, so that a record
    // written afterwards never points at a memo that is not whole.
    int Write(std::string_view text, uint32_t& block);

    const std::string& Path() const { return m_strPath; }
    // Valid after EnsureHeader.
    uint32_t BlockSize() const { return m_blockSize; }
    // The file the descriptor was opened on, as it was then.
    const FileIdentity& Identity() const { return m_identity; }

private:
    int ReadHeader();

    Code4* m_c4;
    std::string m_strPath;
    CFileHandle m_file;
    uint32_t m_blockSize = 0;
    bool m_bReadOnly = false;
    FileIdentity m_identity;
};

}  // namespace xb
