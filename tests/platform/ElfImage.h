// Test helper: a small ELF64 little-endian file built byte by byte, holding a names section and
// one version block section, for the version block reader's tests.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/VersionBlock.h"
#include "platform/VersionInfo.h"
#include "support/TestSystemDir.h"

// A path in the test's temporary folder, unique to this process.
inline std::string TempPath(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "-" +
           std::to_string(getpid());
}

// A literal with its inner NULs, without the terminating one.
template <size_t N>
inline std::string Bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

inline void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Layout: file header | names section | block | section headers (null, names, block).
struct CElfImage {
    static constexpr size_t kNames = 64;
    std::vector<uint8_t> bytes;
    size_t blockOffset = 0;
    size_t blockSize = 0;
    size_t headers = 0;  // offset of the section header table

    explicit CElfImage(const std::string& block) {
        const std::string names = Bytes("\0.shstrtab\0" PRESENDO_VERSION_SECTION "\0");
        blockOffset = kNames + names.size();
        blockSize = block.size();
        headers = (blockOffset + blockSize + 7) & ~size_t{7};
        bytes.assign(headers + 3 * 64, 0);
        const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
        std::copy(std::begin(ident), std::end(ident), bytes.begin());
        Put(bytes, 0x10, 2, 2);        // e_type: executable
        Put(bytes, 0x12, 62, 2);       // e_machine
        Put(bytes, 0x14, 1, 4);        // e_version
        Put(bytes, 0x28, headers, 8);  // e_shoff
        Put(bytes, 0x34, 64, 2);       // e_ehsize
        Put(bytes, 0x3A, 64, 2);       // e_shentsize
        Put(bytes, 0x3C, 3, 2);        // e_shnum
        Put(bytes, 0x3E, 1, 2);        // e_shstrndx
        std::copy(names.begin(), names.end(), bytes.begin() + kNames);
        std::copy(block.begin(), block.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(blockOffset));
        Section(1, 1, 3, kNames, names.size());     // ".shstrtab", SHT_STRTAB
        Section(2, 11, 1, blockOffset, blockSize);  // the block, SHT_PROGBITS
    }

    void Section(int index, uint32_t name, uint32_t type, uint64_t offset, uint64_t size) {
        const size_t at = headers + 64 * static_cast<size_t>(index);
        Put(bytes, at + 0, name, 4);
        Put(bytes, at + 4, type, 4);
        Put(bytes, at + 24, offset, 8);
        Put(bytes, at + 32, size, 8);
    }

    // Writes the image to a temporary file and returns its path; the caller removes it.
    std::string WriteTo(const std::string& tag) const {
        const std::string path = TempPath("elf-" + tag);
        WriteTextFile(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }

    CVersionInfo ReadBack(const std::string& tag) const {
        const std::string path = WriteTo(tag);
        CVersionInfo info;
        info.Read(path);
        unlink(path.c_str());
        return info;
    }
};

// A version block holding the given entries ("Name=value" texts) after the marker.
inline std::string MakeVersionBlock(const std::vector<std::string>& entries) {
    std::string block = Bytes(PRESENDO_VERSION_MAGIC "\0");
    for (const std::string& e : entries) {
        block += e;
        block += '\0';
    }
    block += '\0';
    return block;
}
