// The settings record: defaults on a fresh machine, save and load across processes, a save
// without write access, and the program file's folder and version block.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/CServerSettings.h"
#include "platform/ElfImage.h"
#include "platform/ProgramInfo.h"
#include "platform/VersionBlock.h"
#include "support/ChildWait.h"
#include "support/TestSystemDir.h"

PRESENDO_VERSION_BLOCK("Presendo Settings Test", "3.2.0.0", "Copyright (c) Veltrano",
                       "Presendo Server", "Veltrano");

namespace {

constexpr const char* kKeyFolder = "Software/Veltrano/Presendo Server";

class CServerSettingsTest : public ::testing::Test {
protected:
    std::string ValuesPath() const { return m_dir.KeyFolder(kKeyFolder) + "/values"; }

    // Sets the five stored values, in the same order Values returns them.
    static void Set(CServerSettings& s, int logging, int removeLogs, int removeDays, int history,
                    int historyDays) {
        s.m_bLogging = logging;
        s.m_bRemoveLogs = removeLogs;
        s.m_nRemoveLogsDays = removeDays;
        s.m_bStatusHistory = history;
        s.m_nStatusHistoryDays = historyDays;
    }

    // The five values in the order Logging, Remove Logs, Remove Logs Days, Status History,
    // Status History Days.
    static std::vector<int> Values(const CServerSettings& s) {
        return {s.m_bLogging, s.m_bRemoveLogs, s.m_nRemoveLogsDays, s.m_bStatusHistory,
                s.m_nStatusHistoryDays};
    }

    CTestSystemDir m_dir;
};

// In order: Logging off, Remove Logs on, 7 days, Status History on, 45 days.
const std::vector<int> kDefaults = {0, 1, 7, 1, 45};

// Construction loads the settings. On a fresh machine it creates the key's folder but writes no
// values file.
TEST_F(CServerSettingsTest, FreshMachineGivesTheDefaultsAndKeepsAnEmptyKey) {
    CServerSettings s;
    EXPECT_EQ(Values(s), kDefaults);
    EXPECT_TRUE(PathExists(m_dir.KeyFolder(kKeyFolder)));
    EXPECT_FALSE(PathExists(ValuesPath()));
}

// Save writes each value as a dword in a fixed order; 30 becomes 0000001e and -5 becomes fffffffb.
// A forked child builds a new record from the files and exits 0 when it finds the same five
// values.
TEST_F(CServerSettingsTest, SaveWritesTheFiveValuesInOrderAndAnotherProcessLoadsThem) {
    CServerSettings s;
    Set(s, 1, 0, 30, 0, -5);
    ASSERT_TRUE(s.Save());
    EXPECT_EQ(ReadTextFile(ValuesPath()),
              "\"Logging\"=dword:00000001\n"
              "\"Remove Logs\"=dword:00000000\n"
              "\"Remove Logs Days\"=dword:0000001e\n"
              "\"Status History\"=dword:00000000\n"
              "\"Status History Days\"=dword:fffffffb\n");
    const pid_t pid = fork();
    if (pid == 0) {
        const CServerSettings other;
        _exit(Values(other) == std::vector<int>{1, 0, 30, 0, -5} ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(WaitForChild(pid, status)) << "the child did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Saving values that are already stored still reports success.
    EXPECT_TRUE(s.Save()) << "a save of unchanged values succeeds too";
}

// Load overwrites every field. Logging comes from the file, and Remove Logs Days comes from the
// two bytes 0e,00, which is 14. Status History Days is longer than four bytes, so the default 45
// replaces the 99 set before. Fields absent from the file take their defaults.
TEST_F(CServerSettingsTest, LoadReplacesTheValuesInPlace) {
    CServerSettings s;
    WriteTextFile(ValuesPath(),
                  "\"Logging\"=dword:00000001\n"
                  "\"Remove Logs Days\"=hex(3):0e,00\n"         // two bytes of any type
                  "\"Status History Days\"=\"twelve chars\"\n"  // too long: its default
                  "\"Comment\"=\"kept\"\n");
    s.m_nStatusHistoryDays = 99;
    s.Load();
    EXPECT_EQ(Values(s), (std::vector<int>{1, 1, 14, 1, 45}));
    ASSERT_TRUE(s.Save());
    // Save rewrites only its own five names, and the unrelated Comment value stays in the file.
    EXPECT_NE(ReadTextFile(ValuesPath()).find("\"Comment\"=\"kept\"\n"), std::string::npos)
        << "values of others survive a save";
}

// The key's folder is made read-only and the child runs unprivileged. Reading still works, but
// Save returns false and the file stays byte for byte as before.
TEST_F(CServerSettingsTest, WithoutWriteAccessSaveFailsAndChangesNothing) {
    CServerSettings s;
    Set(s, 1, 1, 3, 1, 60);
    ASSERT_TRUE(s.Save());
    const std::string folder = m_dir.KeyFolder(kKeyFolder);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const std::string before = ReadTextFile(ValuesPath());
    const int result = RunUnprivileged(folder, [&] {
        CServerSettings monitor;
        if (Values(monitor) != std::vector<int>{1, 1, 3, 1, 60}) {
            return 1;  // an ordinary user reads the settings
        }
        Set(monitor, 0, 0, 9, 0, 9);
        return monitor.Save() ? 2 : 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadTextFile(ValuesPath()), before);
}

// The key cannot be created under a read-only parent, so the record keeps its defaults, Save
// fails, and nothing is created below the parent.
TEST_F(CServerSettingsTest, WithoutTheRightToCreateTheKeyLoadGivesTheDefaults) {
    const std::string parent = m_dir.KeyFolder("Software");
    CRegistry setup;
    ASSERT_TRUE(setup.Open(RegRoot::LocalMachine, "Software", KEY_READ));
    setup.Close();
    ASSERT_EQ(chmod(parent.c_str(), 0555), 0);
    const int result = RunUnprivileged(parent, [&] {
        CServerSettings s;
        if (Values(s) != kDefaults) {
            return 1;
        }
        return s.Save() ? 2 : 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(PathExists(m_dir.KeyFolder("Software/Veltrano")));
}

TEST_F(CServerSettingsTest, VersionAndTextsComeFromTheProgramFile) {
    const CServerSettings s;
    EXPECT_EQ(s.m_nVersion, 320);
    EXPECT_EQ(s.GetDescription(), "Presendo Settings Test");
    EXPECT_EQ(s.GetLegalNotice(), "Copyright (c) Veltrano");
    const std::string program = GetProgramPath();
    EXPECT_EQ(s.GetAppFolder(), program.substr(0, program.rfind('/')));
    EXPECT_STREQ(PRESENDO_BIN_DIR, s.GetAppFolder().c_str());
}

TEST_F(CServerSettingsTest, ProgramFileWithoutTheBlockGivesEmptyTextsAndVersionZero) {
    // A copy of the running program with its version section removed by objcopy.
    // SetProgramPathForTest reads the version and texts from that copy instead.
    const std::string copy = TempPath("stripped-settings");
    const std::string cmd =
        "objcopy --remove-section=" PRESENDO_VERSION_SECTION " /proc/self/exe '" + copy + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    CServerSettings s;
    s.SetProgramPathForTest(copy);
    EXPECT_EQ(s.m_nVersion, 0);
    EXPECT_EQ(s.GetDescription(), "");
    EXPECT_EQ(s.GetLegalNotice(), "");
    EXPECT_EQ(s.GetAppFolder(), copy.substr(0, copy.rfind('/')));
    EXPECT_EQ(Values(s), kDefaults) << "the record is still usable";
    unlink(copy.c_str());
}

struct VersionCase {
    std::vector<std::string> entries;
    int version;
    const char* description;
};

// The version is the leading number of FileVersion times 100, rounded. 2.999 becomes 299.9 and
// rounds to 300. A leading space and trailing characters are passed over, so " 1.5x" gives 150.
// Text that is not a number, an empty value, a value too large, or nan all give 0. Without
// FileVersion the version is 0 but the description is still read.
TEST_F(CServerSettingsTest, VersionIsTheFileVersionTimesOneHundredRounded) {
    const std::vector<VersionCase> cases = {
        {{"FileVersion=3.2.0.0", "FileDescription=D", "LegalCopyright=L"}, 320, "D"},
        {{"FileVersion=3.25"}, 325, ""},
        {{"FileVersion=2.999"}, 300, ""},
        {{"FileVersion= 1.5x"}, 150, ""},
        {{"FileVersion=abc"}, 0, ""},
        {{"FileVersion="}, 0, ""},
        {{"FileVersion=1e300"}, 0, ""},
        {{"FileVersion=nan"}, 0, ""},
        {{"FileDescription=No version"}, 0, "No version"},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.entries.front());
        // Builds a program image whose version block holds the given entries, writes it to a file,
        // and returns that file's path.
        const std::string path = CElfImage(MakeVersionBlock(c.entries)).WriteTo("settings");
        CServerSettings s;
        s.SetProgramPathForTest(path);
        EXPECT_EQ(s.m_nVersion, c.version);
        EXPECT_EQ(s.GetDescription(), c.description);
        unlink(path.c_str());
    }
}

// The folder is the path before its last slash, with any slashes in front of it dropped too, so
// "/opt//x" gives "/opt". A path at the root gives an empty folder, and a path with no slash is
// returned whole. The same object is reused, and each call replaces the path.
TEST_F(CServerSettingsTest, ProgramFolderNeverEndsInASlash) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/presendo/PresendoServer", "/opt/presendo"},
        {"/PresendoServer", ""},  // the root folder: "<folder>/logs" is then "/logs"
        {"/opt//PresendoServer", "/opt"},
        {"PresendoServer", "PresendoServer"},  // no '/': the path stays whole
        {"", ""},
    };
    CServerSettings s;
    for (const auto& [path, folder] : cases) {
        SCOPED_TRACE(path);
        s.SetProgramPathForTest(path);
        EXPECT_EQ(s.GetAppFolder(), folder);
    }
}

}  // namespace
