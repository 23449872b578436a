// The version block: this test program's own block read back from its file, a copy without the
// section, and damaged files that must read as "no block" without reading outside the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/ElfImage.h"
#include "platform/VersionBlock.h"
#include "platform/VersionInfo.h"
#include "support/TestSystemDir.h"

// The block the first test reads back from this program's own file; kOwnEntries below must match
// these arguments.
PRESENDO_VERSION_BLOCK("Version Test", "3.2.0.0", "(c) Test Makers", "Test Product",
                       "Test Company");

namespace {

// The macro's five texts give seven entries: the version appears as both FileVersion and
// ProductVersion, and PrivateBuild is present with an empty value.
const std::map<std::string, std::string> kOwnEntries = {{"FileDescription", "Version Test"},
                                                        {"FileVersion", "3.2.0.0"},
                                                        {"ProductVersion", "3.2.0.0"},
                                                        {"LegalCopyright", "(c) Test Makers"},
                                                        {"ProductName", "Test Product"},
                                                        {"CompanyName", "Test Company"},
                                                        {"PrivateBuild", ""}};

TEST(VersionInfoTest, ReadsTheBlockOfTheRunningProgramFile) {
    CVersionInfo info;
    // /proc/self/exe is the file of the running test program, so the block read is the one
    // declared above.
    ASSERT_TRUE(info.Read("/proc/self/exe"));
    EXPECT_EQ(info.Entries(), kOwnEntries);
    EXPECT_EQ(info.GetValue("FileVersion"), "3.2.0.0");
    // HasValue tells an empty value from a missing name, which GetValue cannot: it returns "" for
    // both.
    EXPECT_TRUE(info.HasValue("PrivateBuild"));
    EXPECT_FALSE(info.HasValue("Comments"));
    EXPECT_EQ(info.GetValue("Comments"), "");
}

TEST(VersionInfoTest, CopyWithoutTheSectionHasNoBlock) {
    const std::string copy = TempPath("stripped");
    // The section name is a string literal joined at compile time; std::system returns 0 only when
    // objcopy ran and succeeded.
    const std::string cmd =
        "objcopy --remove-section=" PRESENDO_VERSION_SECTION " /proc/self/exe '" + copy + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    CVersionInfo info;
    EXPECT_FALSE(info.Read(copy));
    EXPECT_TRUE(info.Entries().empty());
    // A reader used for another file first forgets what it read before.
    ASSERT_TRUE(info.Read("/proc/self/exe"));
    EXPECT_FALSE(info.Read(copy));
    EXPECT_TRUE(info.Entries().empty());
    unlink(copy.c_str());
}

TEST(VersionInfoTest, FilesThatAreNoProgramHaveNoBlock) {
    const std::string empty = TempPath("empty");
    WriteTextFile(empty, "");
    const std::string text = TempPath("text");
    WriteTextFile(text, std::string(200, 'x'));
    // An empty file, a short text file, a missing path and a folder must each fail to read and
    // leave no entries.
    for (const std::string& path :
         {empty, text, std::string("/nonexistent/file"),
          std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp")}) {
        SCOPED_TRACE(path);
        CVersionInfo info;
        EXPECT_FALSE(info.Read(path));
        EXPECT_TRUE(info.Entries().empty());
    }
    unlink(empty.c_str());
    unlink(text.c_str());
}

// The marker, then NUL-ended texts closed by an empty text; NoEquals and =NoName show skipped
// entries, and Note=a=b shows the split at the first '='.
const std::string kBlock = Bytes(PRESENDO_VERSION_MAGIC
                                 "\0FileDescription=Tiny\0"
                                 "FileVersion=1.5\0NoEquals\0=NoName\0Note=a=b\0\0");

TEST(VersionInfoTest, BuiltFileReadsItsEntries) {
    const CElfImage image(kBlock);
    const auto info = image.ReadBack("good");
    // Entries come back in a std::map, so the comparison does not depend on their order in the
    // block.
    EXPECT_EQ(info.Entries(),
              (std::map<std::string, std::string>{
                  {"FileDescription", "Tiny"}, {"FileVersion", "1.5"}, {"Note", "a=b"}}))
        << "an entry without a name or without '=' is no entry; a value may hold '='";
}

TEST(VersionInfoTest, BlockEndsAtItsEmptyTextOrAtTheEndOfTheSection) {
    // Zero padding after the end, and an entry after an empty text, are not read.
    const CElfImage padded(Bytes(PRESENDO_VERSION_MAGIC "\0A=1\0\0B=2\0\0\0\0"));
    EXPECT_EQ(padded.ReadBack("padded").Entries(),
              (std::map<std::string, std::string>{{"A", "1"}}));
    // An entry cut off by the end of the section is dropped; the whole ones before it stay.
    const CElfImage cut(Bytes(PRESENDO_VERSION_MAGIC "\0A=1\0B=2"));
    EXPECT_EQ(cut.ReadBack("cut").Entries(), (std::map<std::string, std::string>{{"A", "1"}}));
}

// One change to a good image: `value` is written over `bytes` bytes at offset `at`, and the result
// must read as having no block.
struct Damage {
    const char* what;
    size_t at;  // offset into the image; kBlockAt / kHeadersAt are resolved per image
    uint64_t value;
    size_t bytes;
};

TEST(VersionInfoTest, DamagedFilesHaveNoBlock) {
    const CElfImage good(kBlock);
    // An ELF64 section header is 64 bytes, so headers + 128 is header 2 and headers + 64 is header
    // 1.
    const size_t sh2 = good.headers + 128;  // the block's section header
    const size_t sh1 = good.headers + 64;   // the names' section header
    // Offsets follow the ELF64 layout: 0x28 e_shoff, 0x3A e_shentsize, 0x3C e_shnum, 0x3E
    // e_shstrndx. Within a section header, +0 is sh_name, +4 sh_type, +24 sh_offset and +32
    // sh_size.
    const std::vector<Damage> damages = {
        {"magic", 0, 0x7e, 1},
        {"32-bit class", 4, 1, 1},
        {"big-endian data", 5, 2, 1},
        {"no section table", 0x28, 0, 8},
        {"table beyond the end", 0x28, good.bytes.size(), 8},
        {"table offset near 2^64", 0x28, ~uint64_t{0} - 10, 8},
        {"short table entries", 0x3A, 32, 2},
        {"too many sections", 0x3C, 0xFFF0, 2},
        {"names index out of range", 0x3E, 9, 2},
        {"names beyond the end", sh1 + 24, good.bytes.size() + 1, 8},
        {"names size huge", sh1 + 32, ~uint64_t{0}, 8},
        {"name offset beyond the names", sh2 + 0, 5000, 4},
        {"block beyond the end", sh2 + 24, good.bytes.size() - 4, 8},
        {"block size wraps around", sh2 + 32, ~uint64_t{0} - 2, 8},
        {"block holds no data", sh2 + 4, 8, 4},
        {"block without its marker", good.blockOffset + 3, 'X', 1},
        {"block shorter than its marker", sh2 + 32, 10, 8},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        // A fresh image for each case, so only one damage is present at a time.
        CElfImage image(kBlock);
        Put(image.bytes, d.at, d.value, d.bytes);
        const auto info = image.ReadBack("damaged");
        EXPECT_TRUE(info.Entries().empty());
    }
}

TEST(VersionInfoTest, FileCutAtAnyLengthHasNoBlock) {
    const CElfImage good(kBlock);
    // Every shorter prefix is tried, length 0 included; none may yield entries or read past the
    // cut.
    for (size_t length = 0; length < good.bytes.size(); ++length) {
        CElfImage image(kBlock);
        image.bytes.resize(length);
        ASSERT_TRUE(image.ReadBack("cut").Entries().empty()) << "length " << length;
    }
}

TEST(VersionInfoTest, SectionCountsKeptInTheFirstHeaderAreFollowed) {
    CElfImage image(kBlock);
    Put(image.bytes, 0x3C, 0, 2);       // e_shnum 0: the count is sh_size of header 0
    Put(image.bytes, 0x3E, 0xFFFF, 2);  // SHN_XINDEX: the names index is sh_link of header 0
    // Header 0's sh_size of 3 gives the section count: the null header, the names and the block.
    Put(image.bytes, image.headers + 32, 3, 8);
    // Header 0's sh_link of 1 points at the names' section, header 1.
    Put(image.bytes, image.headers + 40, 1, 4);
    EXPECT_EQ(image.ReadBack("extended").GetValue("FileDescription"), "Tiny");
}

}  // namespace
