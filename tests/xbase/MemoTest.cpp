// Memo fields: growing, shrinking and emptying memos, checked in the memo file byte for byte.
#include <string>
#include <vector>

#include "XbaseTestUtil.h"
#include "xbase/Code4.h"

namespace xbtest {
namespace {

// Memo files are counted in blocks of this many bytes; block 0 holds the header, and the first
// memo can start at block 1.
constexpr uint32_t kBlock = 512;

// Each memo takes an 8-byte prefix (type and length) plus its text, rounded up to whole blocks.
// For example, 504 gives (8+504+511)/512 = 1, and 505 gives 2. Length 0 would still give 1, so
// callers pass only non-empty texts.
uint32_t BlocksFor(size_t length) {
    return static_cast<uint32_t>((8 + length + kBlock - 1) / kBlock);
}

// Each test starts with m_d4 open on a table of two users. Record 1 has an empty memo and record 2
// has a memo, which takes block 1.
class MemoTest : public CXbaseTest {
protected:
    void SetUp() override {
        CXbaseTest::SetUp();
        CreateTable(PathOf("presendo.wdb"), kUserFields);
        m_d4 = d4open(&m_c4, PathOf("presendo.wdb").c_str());
        ASSERT_NE(m_d4, nullptr);
        AppendUser(m_d4, "ann@example.com", 1, "");
        AppendUser(m_d4, "bob@example.com", 2, "bob's memo");
    }
    // Sets the memo of record recNo as the data layer does: lock, refresh, assign, unlock.
    void SetMemo(long recNo, const std::string& text) {
        ASSERT_EQ(d4top(m_d4), 0);
        // For recNo 1 the skip is 0, so the handle stays on the top record.
        ASSERT_EQ(d4skip(m_d4, recNo - 1), 0);
        ASSERT_EQ(d4lock(m_d4, recNo), 0);
        ASSERT_EQ(d4refreshRecord(m_d4), 0);
        d4field(m_d4, "userinfo")->assign(text);
        ASSERT_EQ(d4unlock(m_d4), 0);
    }
    // The memo of record recNo as a second handle reads it from the files.
    std::string ReadMemo(long recNo, std::string* pointer = nullptr) {
        // This opens a second handle on the same context, so the check reads what the writes left
        // in the files and not m_d4's record buffer. When pointer is given, it receives the
        // field's raw 10-character memo pointer.
        Data4* d4 = d4open(&m_c4, PathOf("presendo.wdb").c_str());
        EXPECT_NE(d4, nullptr);
        if (d4 == nullptr)
            return "<no table>";
        EXPECT_EQ(d4top(d4), 0);
        EXPECT_EQ(d4skip(d4, recNo - 1), 0);
        std::string text = f4memoStr(d4field(d4, "userinfo"));
        if (pointer)
            *pointer = d4field(d4, "userinfo")->str();
        EXPECT_EQ(d4close(d4), 0);
        return text;
    }
    // Checks the memo at block in the memo file: type text, length, the text, zero padding.
    void ExpectMemoAt(const std::string& memo, uint32_t block, const std::string& text) {
        // Here at is the byte offset of the block. The padding checked below runs from the end of
        // the text to the next block boundary. For example, a 10-byte text at block 2 is followed
        // by 1536-1024-8-10 = 494 zero bytes.
        const size_t at = size_t{block} * kBlock;
        ASSERT_GE(memo.size(), at + 8 + text.size());
        EXPECT_EQ(Be32(memo, at), 1u);
        EXPECT_EQ(Be32(memo, at + 4), text.size());
        EXPECT_TRUE(memo.compare(at + 8, text.size(), text) == 0) << "memo at block " << block;
        const size_t end = at + size_t{BlocksFor(text.size())} * kBlock;
        EXPECT_EQ(memo.substr(at + 8 + text.size(), end - at - 8 - text.size()),
                  std::string(end - at - 8 - text.size(), '\0'));
    }

    Data4* m_d4 = nullptr;
};

TEST_F(MemoTest, GrowShrinkAndEmptyKeepTheMemoFileConsistent) {
    // These sizes sit around the block edges. 504 fills one block exactly, 505 spills into a
    // second one, and the sequence then shrinks back, empties and regrows.
    const size_t sizes[] = {0, 1, 504, 505, 511, 512, 513, 100000, 513, 1, 0, 7, 100000, 0};
    std::string memo = ReadFileText(PathOf("presendo.wdm"));
    // The big-endian word at offset 0 of the header is the next free block.
    uint32_t nextFree = Be32(memo, 0);
    ASSERT_EQ(nextFree, 2u);                                // header, then the memo of record 2
    std::vector<std::pair<uint32_t, std::string>> written;  // every memo ever written
    for (size_t step = 0; step < std::size(sizes); ++step) {
        const std::string text = MemoText(sizes[step], static_cast<unsigned>(step));
        SetMemo(1, text);
        std::string pointer;
        EXPECT_EQ(ReadMemo(1, &pointer), text) << "step " << step;
        EXPECT_EQ(ReadMemo(2), "bob's memo");
        memo = ReadFileText(PathOf("presendo.wdm"));
        // An empty memo writes no blocks: the pointer is all blanks and the next free block stays
        // where it was.
        if (text.empty()) {
            EXPECT_EQ(pointer, std::string(10, ' '));
            EXPECT_EQ(Be32(memo, 0), nextFree);
        } else {
            // A changed memo goes to new blocks at the end of the file.
            const std::string number = std::to_string(nextFree);
            // The pointer is the block number, right-aligned in 10 characters.
            EXPECT_EQ(pointer, std::string(10 - number.size(), ' ') + number);
            written.emplace_back(nextFree, text);
            // For example, with nextFree at 2, a 504-byte text ends at 3, while a 505-byte text
            // would end at 4.
            nextFree += BlocksFor(text.size());
            EXPECT_EQ(Be32(memo, 0), nextFree);
        }
        // The file never holds more than the blocks handed out.
        EXPECT_EQ(memo.size(), size_t{nextFree} * kBlock);
        EXPECT_EQ(Be32(memo, 4), 0x200u);  // reserved 0, block size 512
        // Memos written earlier stay whole: a reader holding an old pointer reads old text.
        for (const auto& [block, old] : written)
            ExpectMemoAt(memo, block, old);
    }
    EXPECT_TRUE(Reported().empty());
}

TEST_F(MemoTest, SetLenEmptiesOrCutsTheMemo) {
    SetMemo(1, "hello world");
    ASSERT_EQ(d4top(m_d4), 0);
    ASSERT_EQ(d4lock(m_d4, 1), 0);
    // The field is cut to the first 5 bytes, and a second handle then reads "hello" from the
    // files. setLen(0) below empties it to a blank pointer.
    ASSERT_EQ(d4field(m_d4, "userinfo")->setLen(5), 0);
    ASSERT_EQ(d4unlock(m_d4), 0);
    EXPECT_EQ(ReadMemo(1), "hello");
    ASSERT_EQ(d4top(m_d4), 0);
    ASSERT_EQ(d4lock(m_d4, 1), 0);
    ASSERT_EQ(d4field(m_d4, "userinfo")->setLen(0), 0);
    EXPECT_EQ(f4memoStr(d4field(m_d4, "userinfo")), "");
    ASSERT_EQ(d4unlock(m_d4), 0);
    std::string pointer;
    EXPECT_EQ(ReadMemo(1, &pointer), "");
    EXPECT_EQ(pointer, std::string(10, ' '));
}

TEST_F(MemoTest, AppendStartCarriesMemosOverOnlyWhenAskedAndThenAsACopy) {
    ASSERT_EQ(d4top(m_d4), 0);
    ASSERT_EQ(d4skip(m_d4, 1), 0);  // bob, with a memo
    // Passing 0 leaves the new record's memo empty even though the current record, bob, has one.
    ASSERT_EQ(d4appendStart(m_d4, 0), 0);
    EXPECT_EQ(f4memoStr(d4field(m_d4, "userinfo")), "");
    ASSERT_EQ(d4append(m_d4), 0);
    EXPECT_EQ(ReadMemo(3), "");

    ASSERT_EQ(d4top(m_d4), 0);
    ASSERT_EQ(d4skip(m_d4, 1), 0);
    ASSERT_EQ(d4appendStart(m_d4, 1), 0);
    ASSERT_EQ(d4append(m_d4), 0);
    std::string bobPointer;
    std::string copyPointer;
    EXPECT_EQ(ReadMemo(2, &bobPointer), "bob's memo");
    EXPECT_EQ(ReadMemo(4, &copyPointer), "bob's memo");
    // With 1, the memo is copied into blocks of its own, so the two records point at different
    // blocks with equal text.
    EXPECT_NE(bobPointer, copyPointer);
}

// The name becomes the instance's test-name suffix, and pointer replaces the 10 bytes of record
// 2's memo field.
struct DamagedPointer {
    const char* name;
    std::string pointer;
};

class DamagedMemoTest : public MemoTest, public ::testing::WithParamInterface<DamagedPointer> {};

TEST_P(DamagedMemoTest, APointerThatLeadsNowhereIsAReadErrorOfTheMemoFile) {
    // The fixture's handle is closed and cleared before the table file is rewritten; the fresh
    // handle below reads the damaged bytes.
    ASSERT_EQ(d4close(m_d4), 0);
    m_d4 = nullptr;
    std::string table = ReadFileText(PathOf("presendo.wdb"));
    // That is the 385-byte header, then one 280-byte record, then the field at offset 270 of
    // record 2.
    const size_t memoField = 385 + 280 + 270;  // record 2, the last field
    table.replace(memoField, 10, GetParam().pointer);
    WriteFile(PathOf("presendo.wdb"), table);
    Data4* d4 = d4open(&m_c4, PathOf("presendo.wdb").c_str());
    ASSERT_NE(d4, nullptr);
    ASSERT_EQ(d4top(d4), 0);
    ASSERT_EQ(d4skip(d4, 1), 0);
    // A bad pointer reads as an empty memo and reports exactly one read error, naming the memo
    // file rather than the table.
    EXPECT_EQ(f4memoStr(d4field(d4, "userinfo")), "");
    ASSERT_EQ(Reported().size(), 1u);
    EXPECT_EQ(Reported()[0].code, XB_ERR_READ);
    EXPECT_EQ(Reported()[0].path, PathOf("presendo.wdm"));
}

TEST_F(MemoTest, AMemoLengthPastTheEndOfTheFileIsAReadError) {
    std::string memo = ReadFileText(PathOf("presendo.wdm"));
    // Byte 4 of the block is the high byte of the big-endian length, so the length becomes at
    // least 0x7F000000.
    memo[512 + 4] = 0x7F;  // length of the memo at block 1 far beyond the file
    WriteFile(PathOf("presendo.wdm"), memo);
    ASSERT_EQ(d4top(m_d4), 0);
    ASSERT_EQ(d4skip(m_d4, 1), 0);
    EXPECT_EQ(f4memoStr(d4field(m_d4, "userinfo")), "");
    ASSERT_EQ(Reported().size(), 1u);
    EXPECT_EQ(Reported()[0].code, XB_ERR_READ);
    EXPECT_EQ(Reported()[0].path, PathOf("presendo.wdm"));
}

// There are three cases: block 99 of a two-block file, non-digit characters, and a number above 32
// bits.
INSTANTIATE_TEST_SUITE_P(Pointers, DamagedMemoTest,
                         ::testing::Values(DamagedPointer{"PastTheEnd", "        99"},
                                           DamagedPointer{"NotANumber", "   12ab   "},
                                           DamagedPointer{"TooBig", "9999999999"}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace xbtest
