// Reading the version block (platform/VersionBlock.h) back from a program file on disk.
#pragma once

#include <map>
#include <string>

// The entries of one program file's version block.
class CVersionInfo {
public:
    // Reads the block of the ELF64 little-endian file at strPath. False, with no entries, when
    // the file cannot be read, is not such a file, has no ".presendo_version" section, or is
    // damaged anywhere on the way to the block (every offset and size is checked against the
    // file, so a damaged file never reads outside it).
    bool Read(const std::string& strPath);

    // The value of an entry ("FileDescription", "LegalCopyright", "FileVersion",
    // "ProductVersion", "ProductName", "CompanyName", "PrivateBuild"); empty when missing.
    std::string GetValue(const std::string& strName) const;
    bool HasValue(const std::string& strName) const;
    const std::map<std::string, std::string>& Entries() const { return m_entries; }

private:
    std::map<std::string, std::string> m_entries;
};
