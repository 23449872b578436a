// Which table files the server refuses to serve from: those its group or others may write.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/data/TableAccess.h"

namespace fs = std::filesystem;

namespace {

// Each test works in its own directory made by mkdtemp under the system temp directory, so the
// files of one test never meet another's, and TearDown removes the directory with all it holds.
class TableAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "table-access-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // The mode is set with chmod after the file is written, so the process umask cannot narrow the
    // bits a case asks for; a name used again truncates and rewrites the same file.
    std::string MakeFile(const std::string& name, mode_t mode) const {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path) << "table";
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    std::string m_dir;
};

TEST_F(TableAccessTest, OnlyAWriteGrantToGroupOrOthersIsRefused) {
    struct Case {
        mode_t mode;
        bool refused;
    };
    // Every refused mode carries 020 (group write) or 002 (others write), as 0622 carries both;
    // read bits for group or others, as in 0644 or 0604, are accepted.
    const Case cases[] = {
        {0600, false}, {0400, false}, {0640, false}, {0644, false}, {0604, false},
        {0620, true},  {0602, true},  {0660, true},  {0666, true},  {0622, true},
    };
    for (const Case& c : cases) {
        const std::string path = MakeFile("presendo.wdb", c.mode);
        EXPECT_EQ(FirstWritableByOthers({path}), c.refused ? path : "")
            << "mode " << std::oct << c.mode;
    }
}

TEST_F(TableAccessTest, NamesTheFirstWritableFileAndPassesOverMissingOnes) {
    const std::string table = MakeFile("presendo.wdb", 0644);
    const std::string memo = MakeFile("presendo.wdm", 0666);
    const std::string history = MakeFile("presendo.wdh", 0660);
    const std::string missing = m_dir + "/missing.wdh";
    // Trace: missing is passed over, table at 0644 passes, and memo at 0666 is the first refused,
    // so it is named although history, also refused, comes after it.
    EXPECT_EQ(FirstWritableByOthers({missing, table, memo, history}), memo);
    EXPECT_EQ(FirstWritableByOthers({table, history}), history);
    EXPECT_EQ(FirstWritableByOthers({missing, table}), "");
    EXPECT_EQ(FirstWritableByOthers({}), "");

    // A link is judged by the file it leads to, which is what the engine opens.
    const std::string link = m_dir + "/linked.wdb";
    fs::create_symlink(history, link);
    // The link's own path is returned, while the 0660 mode that refuses it belongs to history, the
    // file it leads to.
    EXPECT_EQ(FirstWritableByOthers({link}), link);
}

}  // namespace
