// Large Update User Info texts sent again and again: the memo file stays within twice its live
// memos plus 1 MiB after every request, each user's last text is served and read back by an
// independent reader, and the server goes on answering.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "support/BoardSession.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr int kRequests = 300;

// What a memo of this length takes in the memo file: 512-byte blocks with an 8-byte header.
size_t MemoFileBytes(size_t length) {
    return length == 0 ? 0 : (8 + length + 511) / 512 * 512;
}

TEST(MemoDiskTest, ReplacedLargeInfoTextsAreReclaimedAsTheyComeIn) {
    CBoardSession board(false);
    ASSERT_TRUE(board.Ok());
    const std::vector<std::string> emails = {"m0@e2e.test", "m1@e2e.test", "m2@e2e.test"};
    for (const std::string& email : emails) {
        board.AddUser(email, "Memo", "User", "pw", 0, false, false);
    }
    const std::string memoPath = board.Install().MemoPath();
    std::map<std::string, std::string> last;
    std::mt19937 random(19);
    uintmax_t largest = 0;
    uintmax_t written = 0;
    for (int i = 0; i < kRequests; ++i) {
        const std::string& email = emails[static_cast<size_t>(i) % emails.size()];
        // 16 KiB to the 64 KiB that the server takes.
        const size_t length = 16 * 1024 + random() % (48 * 1024 + 1);
        written += length;
        std::string text(length, static_cast<char>('a' + i % 26));
        text.replace(0, std::to_string(i).size(), std::to_string(i));
        const CReply reply = board.Send(CRequest(6).Str(email).Int(0).Str(text).Str(kAdminEmail));
        ASSERT_EQ(reply.Bytes(), CExpected().Int(6).Int(0).Bytes()) << "request " << i;
        last[email] = std::move(text);
        size_t live = 512;
        for (const auto& [who, info] : last) {
            live += MemoFileBytes(info.size());
        }
        const uintmax_t size = std::filesystem::file_size(memoPath);
        largest = std::max(largest, size);
        EXPECT_LE(size, 2 * live + kMiB) << "after request " << i;
    }
    // Texts of 40 KiB on average went in, many times the bound; the file held a small part.
    EXPECT_GT(written, 8 * kMiB);
    EXPECT_LT(largest, 2 * kMiB);

    const CChanges changes = ParseChanges(board.Send(CRequest(4).Int(0).Int(0)));
    EXPECT_TRUE(changes.bExact);
    for (const std::string& email : emails) {
        const CChangedUser* pUser = changes.FindUser(email);
        ASSERT_NE(pUser, nullptr) << email;
        EXPECT_TRUE(pUser->info == last[email]) << email;
    }
    EXPECT_EQ(board.Send(CRequest(2).Str(kAdminEmail)).Bytes(), CExpected().Int(2).Int(0).Bytes());
    const std::vector<CTableRecord> table = board.Users();
    for (const std::string& email : emails) {
        EXPECT_TRUE(FindRecord(table, email).Get("USERINFO") == last[email]) << email;
    }
    EXPECT_EQ(board.Stop(), 1);
}

}  // namespace
