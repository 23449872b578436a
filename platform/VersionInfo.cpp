// The version block reader: finds the block's section through the ELF64 section headers, with
// every field decoded little-endian and every offset checked against the file.
#include "platform/VersionInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/Endian.h"
#include "platform/FdIo.h"
#include "platform/UniqueFd.h"
#include "platform/VersionBlock.h"

namespace {

// ELF64 header fields used here (offsets into the 64-byte file header).
constexpr size_t kElfHeaderSize = 64;
constexpr size_t kEiClass = 4;       // 2: 64-bit
constexpr size_t kEiData = 5;        // 1: little-endian
constexpr size_t kShOff = 0x28;      // 8 bytes: file offset of the section header table
constexpr size_t kShEntSize = 0x3A;  // 2 bytes: size of one section header
constexpr size_t kShNum = 0x3C;      // 2 bytes: number of section headers (0: see header 0)
constexpr size_t kShStrNdx = 0x3E;   // 2 bytes: section of the section names (0xFFFF: see header 0)

// ELF64 section header fields (offsets into one 64-byte header).
constexpr size_t kSectionHeaderSize = 64;
constexpr size_t kShName = 0;     // 4 bytes: offset of the name in the names section
constexpr size_t kShType = 4;     // 4 bytes
constexpr size_t kShOffset = 24;  // 8 bytes
constexpr size_t kShSize = 32;    // 8 bytes
constexpr size_t kShLink = 40;    // 4 bytes
constexpr uint32_t kShtNoBits = 8;
constexpr uint16_t kShnXIndex = 0xFFFF;

// Neither the names section nor the block is anywhere near these sizes in a real program.
constexpr uint64_t kMaxNamesSize = 16u * 1024 * 1024;
constexpr uint64_t kMaxBlockSize = 1024 * 1024;

class CElfFile {
public:
    explicit CElfFile(const std::string& path) : m_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        if (m_fd.IsValid() && fstat(m_fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
            m_size = static_cast<uint64_t>(st.st_size);
        }
    }

    // Reads exactly `length` bytes at `offset`; false when they are not all inside the file.
    bool ReadAt(uint64_t offset, uint64_t length, uint8_t* out) const {
        if (!m_fd.IsValid() || offset > m_size || length > m_size - offset) {
            return false;
        }
        return ReadExactlyAt(m_fd.Get(), out, static_cast<size_t>(length),
                             static_cast<off_t>(offset));
    }

    bool ReadAt(uint64_t offset, uint64_t length, std::vector<uint8_t>& out) const {
        out.assign(static_cast<size_t>(length), 0);
        return ReadAt(offset, length, out.data());
    }

    uint64_t Size() const { return m_size; }

private:
    CUniqueFd m_fd;
    uint64_t m_size = 0;
};

struct CSection {
    uint32_t name = 0;
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
};

class CSectionTable {
public:
    explicit CSectionTable(const CElfFile& file) : m_file(file) {}

    bool Open() {
        uint8_t h[kElfHeaderSize];
        if (!m_file.ReadAt(0, sizeof(h), h) ||
            std::memcmp(h,
                        "\x7f"
                        "ELF",
                        4) != 0 ||
            h[kEiClass] != 2 || h[kEiData] != 1) {
            return false;
        }
        m_offset = DecodeLE64(h + kShOff);
        m_entrySize = DecodeLE16(h + kShEntSize);
        m_count = DecodeLE16(h + kShNum);
        m_namesIndex = DecodeLE16(h + kShStrNdx);
        if (m_offset == 0 || m_entrySize < kSectionHeaderSize) {
            return false;
        }
        // Counts that do not fit the header are kept in section header 0.
        if (m_count == 0 || m_namesIndex == kShnXIndex) {
            m_count = 1;
            CSection first;
            if (!Get(0, first)) {
                return false;
            }
            m_count = DecodeLE16(h + kShNum) == 0 ? first.size : DecodeLE16(h + kShNum);
            if (m_namesIndex == kShnXIndex) {
                m_namesIndex = first.link;
            }
        }
        // The whole table must lie inside the file.
        if (m_offset > m_file.Size() || m_count > (m_file.Size() - m_offset) / m_entrySize) {
            return false;
        }
        CSection names;
        if (!Get(m_namesIndex, names) || names.type == kShtNoBits || names.size > kMaxNamesSize) {
            return false;
        }
        return m_file.ReadAt(names.offset, names.size, m_names);
    }

    uint64_t Count() const { return m_count; }

    bool Get(uint64_t index, CSection& out) const {
        if (index >= m_count) {
            return false;
        }
        uint8_t s[kSectionHeaderSize];
        if (!m_file.ReadAt(m_offset + index * m_entrySize, sizeof(s), s)) {
            return false;
        }
        out.name = DecodeLE32(s + kShName);
        out.type = DecodeLE32(s + kShType);
        out.offset = DecodeLE64(s + kShOffset);
        out.size = DecodeLE64(s + kShSize);
        out.link = DecodeLE32(s + kShLink);
        return true;
    }

    // True when the section's name (a NUL-terminated text inside the names section) is `name`.
    bool HasName(const CSection& section, const char* name) const {
        const size_t length = std::strlen(name);
        return section.name < m_names.size() && m_names.size() - section.name > length &&
               std::memcmp(m_names.data() + section.name, name, length + 1) == 0;
    }

private:
    const CElfFile& m_file;
    uint64_t m_offset = 0;
    uint64_t m_entrySize = 0;
    uint64_t m_count = 0;
    uint64_t m_namesIndex = 0;
    std::vector<uint8_t> m_names;
};

bool ParseBlock(const std::vector<uint8_t>& data, std::map<std::string, std::string>& entries) {
    const std::string magic = PRESENDO_VERSION_MAGIC;
    if (data.size() <= magic.size() || std::memcmp(data.data(), magic.data(), magic.size()) != 0 ||
        data[magic.size()] != 0) {
        return false;
    }
    size_t pos = magic.size() + 1;
    while (pos < data.size()) {
        const auto* start = data.data() + pos;
        const void* nul = std::memchr(start, 0, data.size() - pos);
        if (nul == nullptr) {
            break;  // an entry cut off by the end of the section is not an entry
        }
        const std::string text(reinterpret_cast<const char*>(start),
                               static_cast<size_t>(static_cast<const uint8_t*>(nul) - start));
        if (text.empty()) {
            break;
        }
        pos += text.size() + 1;
        const size_t eq = text.find('=');
        if (eq != std::string::npos && eq > 0) {
            entries.emplace(text.substr(0, eq), text.substr(eq + 1));
        }
    }
    return true;
}

}  // namespace

bool CVersionInfo::Read(const std::string& strPath) {
    m_entries.clear();
    const CElfFile file(strPath);
    CSectionTable table(file);
    if (!table.Open()) {
        return false;
    }
    for (uint64_t i = 0; i < table.Count(); ++i) {
        CSection section;
        if (!table.Get(i, section)) {
            return false;
        }
        if (!table.HasName(section, PRESENDO_VERSION_SECTION)) {
            continue;
        }
        std::vector<uint8_t> data;
        if (section.type == kShtNoBits || section.size > kMaxBlockSize ||
            !file.ReadAt(section.offset, section.size, data)) {
            return false;
        }
        std::map<std::string, std::string> entries;
        if (!ParseBlock(data, entries)) {
            return false;
        }
        m_entries = std::move(entries);
        return true;
    }
    return false;
}

std::string CVersionInfo::GetValue(const std::string& strName) const {
    const auto it = m_entries.find(strName);
    return it != m_entries.end() ? it->second : std::string();
}

bool CVersionInfo::HasValue(const std::string& strName) const {
    return m_entries.find(strName) != m_entries.end();
}
