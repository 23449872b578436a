// The registry store: the values file's syntax, queries, the atomic rewrite under two writing
// processes, rights by file permissions, and the owner-only secrets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "helpers/ServiceTestSupport.h"
#include "platform/Registry.h"
#include "support/ChildWait.h"
#include "support/FifoHold.h"
#include "support/JoinOnceDone.h"
#include "support/TestSystemDir.h"

namespace {

// The key as callers name it, with backslashes and a trailing one; kKeyFolder is the folder it
// maps to under the test's system dir, as CreateMakesEveryMissingKeyAndOpenCreatesNothing checks
// through key.Folder().
constexpr const char* kKey = "Software\\Veltrano\\Presendo Server\\";
constexpr const char* kKeyFolder = "Software/Veltrano/Presendo Server";

// gtest builds a new fixture for each test, so each test starts with its own m_dir in which no key
// folder exists yet; the create-and-open test relies on that.
class RegistryTest : public ::testing::Test {
protected:
    // The file need not exist: opening a key does not create it, and only a write does, as
    // KeyWithoutValuesFileHasNoValues and HandlesAndAccessMasksAreChecked show.
    std::string ValuesPath() const { return m_dir.KeyFolder(kKeyFolder) + "/values"; }

    // Creates the key and any missing parent keys with the given access. EXPECT is used because a
    // helper that returns a value cannot use ASSERT; on failure the handle stays closed, so the
    // test's later calls fail with REG_ERROR_INVALID_HANDLE.
    RegKeyHandle OpenKey(uint32_t access = KEY_READ | KEY_WRITE) {
        RegKeyHandle key;
        EXPECT_EQ(RegCreateKey(RegRoot::LocalMachine, kKey, access, key), REG_SUCCESS);
        return key;
    }

    static long SetBytes(const RegKeyHandle& key, const char* name, uint32_t type,
                         const std::vector<uint8_t>& data) {
        return RegSetValue(key, name, type, data.data(), static_cast<uint32_t>(data.size()));
    }

    // Little-endian bytes: 0x12345678 becomes 78,56,34,12, the order the syntax cases write as
    // dword:12345678.
    static long SetDword(const RegKeyHandle& key, const char* name, uint32_t value) {
        return SetBytes(key, name, REG_DWORD,
                        {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                         static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
    }

    // The value's type and bytes; type REG_NONE with no bytes when the query fails.
    static std::pair<uint32_t, std::vector<uint8_t>> Query(const RegKeyHandle& key,
                                                           const char* name) {
        uint32_t type = REG_NONE;
        uint32_t size = 0;
        // A null buffer asks only for the type and size, as QueryReportsSizesAndTooSmallBuffers
        // shows; the second call then reads exactly that many bytes.
        if (RegQueryValue(key, name, &type, nullptr, &size) != REG_SUCCESS) {
            return {REG_NONE, {}};
        }
        std::vector<uint8_t> data(size);
        if (RegQueryValue(key, name, &type, data.data(), &size) != REG_SUCCESS) {
            return {REG_NONE, {}};
        }
        return {type, data};
    }

    // No terminating NUL is added; REG_SZ cases append '\0' themselves, and "NoNul" leaves it out
    // on purpose.
    static std::vector<uint8_t> Bytes(const std::string& s) {
        return std::vector<uint8_t>(s.begin(), s.end());
    }

    CTestSystemDir m_dir;
};

// ----- syntax -----

struct SyntaxCase {
    // An empty name is the key's default value and is written as @ instead of a quoted name.
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
    const char* line;  // the line the values file holds for the value
};

TEST_F(RegistryTest, EachValueIsWrittenAsOneLineAndReadsBackAsStored) {
    // The cases pin down the writer's choice of form: a REG_SZ that ends in one NUL and has no
    // line break is a quoted string with backslash and quote escaped; a REG_SZ with a newline or
    // without the NUL falls back to hex(1); a DWORD of other than four bytes becomes hex(4);
    // binary is hex(3), even when empty; other types such as 7 use hex(type).
    const std::vector<SyntaxCase> cases = {
        {"Logging", REG_DWORD, {1, 0, 0, 0}, "\"Logging\"=dword:00000001"},
        {"Big", REG_DWORD, {0x78, 0x56, 0x34, 0xF2}, "\"Big\"=dword:f2345678"},
        {"Name", REG_SZ, Bytes(std::string("C:\\dir \"x\"") + '\0'),
         "\"Name\"=\"C:\\\\dir \\\"x\\\"\""},
        {"Empty", REG_SZ, {0}, "\"Empty\"=\"\""},
        {"Raw", REG_BINARY, {0x34, 0x12}, "\"Raw\"=hex(3):34,12"},
        {"Nothing", REG_BINARY, {}, "\"Nothing\"=hex(3):"},
        {"Short", REG_DWORD, {0x34, 0x12}, "\"Short\"=hex(4):34,12"},
        {"Lines", REG_SZ, Bytes(std::string("a\nb") + '\0'), "\"Lines\"=hex(1):61,0a,62,00"},
        {"NoNul", REG_SZ, Bytes("ab"), "\"NoNul\"=hex(1):61,62"},
        {"Multi", 7, Bytes(std::string("a\0b\0\0", 5)), "\"Multi\"=hex(7):61,00,62,00,00"},
        {"", REG_SZ, Bytes(std::string("default") + '\0'), "@=\"default\""},
        {"Quote\"In\\Name", REG_DWORD, {2, 0, 0, 0}, "\"Quote\\\"In\\\\Name\"=dword:00000002"},
    };
    RegKeyHandle key = OpenKey();
    std::string expected;
    for (const SyntaxCase& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(SetBytes(key, c.name, c.type, c.data), REG_SUCCESS);
        // The file holds one line per value, in the order the values were first set, ending in \n,
        // with no header.
        expected += std::string(c.line) + "\n";
    }
    EXPECT_EQ(ReadTextFile(ValuesPath()), expected);
    // Every value reads back with its stored type and bytes, so the hex fallbacks lose nothing.
    for (const SyntaxCase& c : cases) {
        SCOPED_TRACE(c.line);
        const auto [type, data] = Query(key, c.name);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data, c.data);
    }
}

TEST_F(RegistryTest, HandWrittenFileIsReadAndItsOtherLinesAreKeptOnRewrite) {
    RegKeyHandle key = OpenKey();
    // CRLF endings, a header, a section line, a comment, an upper-case DWORD, a hex list continued
    // with a backslash, a second "logging" in another case, and a line that is not a value.
    const std::string original =
        "Registry Editor Version 5.00\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Veltrano\\Presendo Server]\r\n"
        "; kept as written\r\n"
        "\"Logging\"=DWORD:0000000A\r\n"
        "\"Path\"=\"C:\\temp\"\r\n"
        "\"Long\"=hex:01,02,\\\r\n"
        "  03,04\r\n"
        "\"logging\"=dword:0000000b\r\n"
        "not a value line\r\n";
    WriteTextFile(ValuesPath(), original);

    EXPECT_EQ(Query(key, "LOGGING").second, (std::vector<uint8_t>{0x0B, 0, 0, 0}))
        << "names match without regard to case; a later line replaces an earlier one";
    EXPECT_EQ(Query(key, "Path").second, Bytes(std::string("C:\\temp") + '\0'))
        << "a backslash before another character stands for itself";
    const auto [type, data] = Query(key, "Long");
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3, 4}));

    // One write rewrites the whole file: CRLF is kept; the first Logging line keeps its place and
    // spelling but takes the later line's value, and the later line is dropped; Path is
    // re-escaped; the continued list is joined as hex(3); unparsed lines stay; the new value goes
    // last.
    ASSERT_EQ(SetDword(key, "Remove Logs", 1), REG_SUCCESS);
    EXPECT_EQ(ReadTextFile(ValuesPath()),
              "Registry Editor Version 5.00\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Veltrano\\Presendo Server]\r\n"
              "; kept as written\r\n"
              "\"Logging\"=dword:0000000b\r\n"
              "\"Path\"=\"C:\\\\temp\"\r\n"
              "\"Long\"=hex(3):01,02,03,04\r\n"
              "not a value line\r\n"
              "\"Remove Logs\"=dword:00000001\r\n");
}

TEST_F(RegistryTest, SettingAnExistingValueKeepsItsPlaceAndSpelling) {
    RegKeyHandle key = OpenKey();
    ASSERT_EQ(SetDword(key, "Remove Logs", 1), REG_SUCCESS);
    ASSERT_EQ(SetDword(key, "Logging", 0), REG_SUCCESS);
    // The differently cased name updates the existing line, which keeps its first spelling and
    // place.
    ASSERT_EQ(SetDword(key, "REMOVE LOGS", 0), REG_SUCCESS);
    EXPECT_EQ(ReadTextFile(ValuesPath()),
              "\"Remove Logs\"=dword:00000000\n\"Logging\"=dword:00000000\n");
    // Deletion matches names without regard to case; a second delete finds nothing and reports
    // REG_ERROR_NOT_FOUND.
    ASSERT_EQ(RegDeleteValue(key, "remove logs"), REG_SUCCESS);
    EXPECT_EQ(RegDeleteValue(key, "remove logs"), REG_ERROR_NOT_FOUND);
    EXPECT_EQ(ReadTextFile(ValuesPath()), "\"Logging\"=dword:00000000\n");
}

// A blank line ends a hex list continued with a backslash, and stays where it was.
TEST_F(RegistryTest, BlankLineAfterAContinuedHexListIsKeptOnRewrite) {
    RegKeyHandle key = OpenKey();
    WriteTextFile(ValuesPath(),
                  "\"Raw\"=hex:01,02,\\\n"
                  "\n"
                  "\"Other\"=hex:03,\\\n"
                  "  \t\n"
                  "\"Logging\"=dword:00000001\n");
    // Each list ends at the blank or whitespace-only line, so Raw is only 1,2 and Other only 3.
    EXPECT_EQ(Query(key, "Raw").second, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(Query(key, "Other").second, (std::vector<uint8_t>{3}));
    EXPECT_EQ(Query(key, "Logging").second, (std::vector<uint8_t>{1, 0, 0, 0}));
    ASSERT_EQ(SetDword(key, "Logging", 0), REG_SUCCESS);
    EXPECT_EQ(ReadTextFile(ValuesPath()),
              "\"Raw\"=hex(3):01,02\n"
              "\n"
              "\"Other\"=hex(3):03\n"
              "  \t\n"
              "\"Logging\"=dword:00000000\n");
}

// A FIFO in place of the values file, as of a plain key or of the secrets, is refused at once
// instead of holding the reader until someone writes to it.
TEST_F(RegistryTest, FifoAsTheValuesFileIsRefusedWithoutAWait) {
    RegKeyHandle key = OpenKey();
    // A FIFO where the values file goes; opening it for reading would block until a writer opens
    // it.
    ASSERT_EQ(mkfifo(ValuesPath().c_str(), 0600), 0);
    long nResult = REG_SUCCESS;
    // The query runs inside the helper with the FIFO's path and O_WRONLY; a true result is taken
    // as the query having been held in open(), as the failure message says.
    EXPECT_FALSE(IsHeldByTheFifo(ValuesPath(), O_WRONLY, [&] {
        uint32_t type = REG_NONE;
        uint32_t size = 0;
        nResult = RegQueryValue(key, "Logging", &type, nullptr, &size);
    })) << "the reader was held in open() by a FIFO";
    // Any error code counts as refused; the test does not fix which one.
    EXPECT_NE(nResult, REG_SUCCESS);
}

// ----- queries -----

TEST_F(RegistryTest, QueryReportsSizesAndTooSmallBuffers) {
    RegKeyHandle key = OpenKey();
    ASSERT_EQ(SetBytes(key, "Eight", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}), REG_SUCCESS);

    uint32_t type = 0;
    uint32_t size = 0;
    EXPECT_EQ(RegQueryValue(key, "Eight", &type, nullptr, &size), REG_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(type, REG_BINARY);

    // Filled with 0xAA so that any write into the too-small buffer would show.
    uint8_t buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    size = sizeof(buf);
    // Too small: REG_ERROR_MORE_DATA, size set to the 8 bytes needed, and nothing copied.
    EXPECT_EQ(RegQueryValue(key, "Eight", &type, buf, &size), REG_ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(buf[0], 0xAA) << "a buffer that is too small is left as it was";

    size = sizeof(buf);
    EXPECT_EQ(RegQueryValue(key, "Missing", &type, buf, &size), REG_ERROR_NOT_FOUND);
    // A buffer without a size pointer is refused instead of guessing its length.
    EXPECT_EQ(RegQueryValue(key, "Eight", &type, buf, nullptr), REG_ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, KeyWithoutValuesFileHasNoValues) {
    RegKeyHandle key = OpenKey(KEY_READ);
    EXPECT_FALSE(PathExists(ValuesPath()));
    uint32_t size = 0;
    // The type pointer may be null; a key without a values file answers REG_ERROR_NOT_FOUND, not
    // an I/O error.
    EXPECT_EQ(RegQueryValue(key, "Logging", nullptr, nullptr, &size), REG_ERROR_NOT_FOUND);
}

TEST_F(RegistryTest, HandlesAndAccessMasksAreChecked) {
    // A default-constructed handle is closed.
    RegKeyHandle closed;
    uint32_t size = 4;
    uint8_t buf[4];
    EXPECT_EQ(RegQueryValue(closed, "Logging", nullptr, buf, &size), REG_ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetDword(closed, "Logging", 1), REG_ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(closed), REG_ERROR_INVALID_HANDLE);

    RegKeyHandle readOnly = OpenKey(KEY_READ);
    // The refused write creates no values file.
    EXPECT_EQ(SetDword(readOnly, "Logging", 1), REG_ERROR_ACCESS_DENIED);
    EXPECT_FALSE(PathExists(ValuesPath()));
    RegKeyHandle writeOnly = OpenKey(KEY_WRITE);
    ASSERT_EQ(SetDword(writeOnly, "Logging", 1), REG_SUCCESS);
    EXPECT_EQ(RegQueryValue(writeOnly, "Logging", nullptr, buf, &size), REG_ERROR_ACCESS_DENIED);

    EXPECT_EQ(RegCloseKey(readOnly), REG_SUCCESS);
    EXPECT_FALSE(readOnly.IsOpen());
    EXPECT_EQ(RegQueryValue(readOnly, "Logging", nullptr, buf, &size), REG_ERROR_INVALID_HANDLE);
    // A value with a line break is accepted as hex(1) (the "Lines" case), but a name has no such
    // fallback and is refused.
    EXPECT_EQ(SetDword(writeOnly, "Bad\nName", 1), REG_ERROR_INVALID_PARAMETER);
}

// ----- keys -----

TEST_F(RegistryTest, CreateMakesEveryMissingKeyAndOpenCreatesNothing) {
    RegKeyHandle key;
    // Open neither creates the key nor opens the handle, and leaves no folder behind.
    EXPECT_EQ(RegOpenKey(RegRoot::LocalMachine, kKey, KEY_READ, key), REG_ERROR_NOT_FOUND);
    EXPECT_FALSE(key.IsOpen());
    EXPECT_FALSE(PathExists(m_dir.KeyFolder("Software")));

    ASSERT_EQ(RegCreateKey(RegRoot::LocalMachine, kKey, KEY_READ, key), REG_SUCCESS);
    EXPECT_EQ(key.Folder(), m_dir.KeyFolder(kKeyFolder));
    // Key folders are created with mode 0755.
    EXPECT_EQ(ModeOf(m_dir.KeyFolder(kKeyFolder)), 0755u);
    // The C string holds two backslashes in a row, an empty component between Software and its
    // child.
    EXPECT_EQ(RegOpenKey(RegRoot::LocalMachine, "Software\\\\Veltrano", KEY_READ, key), REG_SUCCESS)
        << "empty components are ignored";
}

TEST_F(RegistryTest, PathsThatLeaveTheirKeyAreRefused) {
    // Each path would leave its key: "." and ".." components, a forward slash, or a key named like
    // a key's own values or values.lock file.
    for (const char* path : {"Software\\..\\..\\etc", "Software\\.", "a/b", "Software\\values",
                             "Software\\values.lock"}) {
        SCOPED_TRACE(path);
        RegKeyHandle key;
        EXPECT_EQ(RegCreateKey(RegRoot::LocalMachine, path, KEY_READ | KEY_WRITE, key),
                  REG_ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(key.IsOpen());
    }
}

// ----- rights -----

TEST_F(RegistryTest, WithoutWriteAccessAKeyOpensForReadingOnly) {
    {
        RegKeyHandle key = OpenKey();
        ASSERT_EQ(SetDword(key, "Logging", 7), REG_SUCCESS);
    }
    const std::string folder = m_dir.KeyFolder(kKeyFolder);
    // Both the key and its parent lose write permission, for the create checks in the unprivileged
    // run.
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    ASSERT_EQ(chmod(m_dir.KeyFolder("Software/Veltrano").c_str(), 0555), 0);
    const std::string before = ReadTextFile(ValuesPath());

    const int result = RunUnprivileged(folder, [&] {
        RegKeyHandle key;
        // Write access on a folder the caller cannot write is refused outright, and the handle
        // stays closed.
        if (RegCreateKey(RegRoot::LocalMachine, kKey, KEY_READ | KEY_WRITE, key) !=
            REG_ERROR_ACCESS_DENIED) {
            // Each step returns its own code, so a failure in the unprivileged run names the step
            // that broke.
            return 1;
        }
        if (key.IsOpen()) {
            return 2;
        }
        if (RegCreateKey(RegRoot::LocalMachine, kKey, KEY_READ, key) != REG_SUCCESS) {
            return 3;
        }
        uint8_t buf[4] = {};
        uint32_t size = sizeof(buf);
        if (RegQueryValue(key, "Logging", nullptr, buf, &size) != REG_SUCCESS || buf[0] != 7) {
            return 4;
        }
        // Creating a key needs write access to its parent.
        RegKeyHandle sub;
        if (RegCreateKey(RegRoot::LocalMachine, "Software\\Veltrano\\Other", KEY_READ, sub) !=
            REG_ERROR_ACCESS_DENIED) {
            return 5;
        }
        return 0;
    });
    EXPECT_EQ(result, 0);
    // Nothing the unprivileged run tried changed the file or created the Other key.
    EXPECT_EQ(ReadTextFile(ValuesPath()), before);
    EXPECT_FALSE(PathExists(m_dir.KeyFolder("Software/Veltrano/Other")));
}

TEST_F(RegistryTest, UnreadableValuesFileIsNeitherReadNorOverwritten) {
    {
        RegKeyHandle key = OpenKey();
        ASSERT_EQ(SetDword(key, "Logging", 7), REG_SUCCESS);
    }
    // The folder lets everybody write, the file only its owner read.
    ASSERT_EQ(chmod(ValuesPath().c_str(), 0600), 0);
    const std::string folder = m_dir.KeyFolder(kKeyFolder);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const std::string parent = m_dir.KeyFolder("Software/Veltrano");
    // The parent is read-only, so in the unprivileged run only the key folder is writable.
    ASSERT_EQ(chmod(parent.c_str(), 0555), 0);
    const std::string before = ReadTextFile(ValuesPath());
    const int result = RunUnprivileged(parent, [&] {
        RegKeyHandle key;
        // Read access is refused because the values file is unreadable, even though the folder is
        // world-writable.
        if (RegCreateKey(RegRoot::LocalMachine, kKey, KEY_READ, key) != REG_ERROR_ACCESS_DENIED) {
            return 1;
        }
        // Write-only access is granted, since the folder itself allows writing.
        if (RegCreateKey(RegRoot::LocalMachine, kKey, KEY_WRITE, key) != REG_SUCCESS) {
            return 2;
        }
        // Rewriting a file it cannot read would drop the values in it.
        return SetDword(key, "Remove Logs", 1) == REG_ERROR_ACCESS_DENIED ? 0 : 3;
    });
    if (geteuid() == 0) {
        EXPECT_EQ(result, 0);
    } else {
        // The caller owns the file and so still reads it; the check only holds for another user.
        EXPECT_EQ(result, 1);
    }
    EXPECT_EQ(ReadTextFile(ValuesPath()), before);
}

// ----- two writers -----

// Each child sets its own value to 0..kRounds-1, and after every write checks that its value
// reads back and that the other child's value never goes missing nor backwards once seen.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothingAndNeverTearTheFile) {
    // After 150 rounds each writer's last value is 149, which is 0x95, the value the final file
    // must show.
    constexpr int kRounds = 150;
    {
        RegKeyHandle key = OpenKey();
        // Keep is written first so its line leads the file; the reader and the last check both
        // rely on that.
        ASSERT_EQ(SetDword(key, "Keep", 0x55), REG_SUCCESS);
    }
    auto writer = [&](const char* own, const char* other) -> int {
        int lastOther = -1;
        for (int i = 0; i < kRounds; ++i) {
            RegKeyHandle key;
            if (RegCreateKey(RegRoot::LocalMachine, kKey, KEY_READ | KEY_WRITE, key) !=
                    REG_SUCCESS ||
                SetDword(key, own, static_cast<uint32_t>(i)) != REG_SUCCESS) {
                return 10;
            }
            uint8_t buf[4] = {};
            uint32_t size = sizeof(buf);
            // buf[0] is the whole value here because i stays below 256.
            if (RegQueryValue(key, own, nullptr, buf, &size) != REG_SUCCESS || buf[0] != i) {
                return 11;
            }
            size = sizeof(buf);
            const long r = RegQueryValue(key, other, nullptr, buf, &size);
            if (r == REG_SUCCESS) {
                // Once seen, the other writer's value may only grow; a smaller one means a write
                // was lost or an older file came back.
                if (buf[0] < lastOther) {
                    return 12;
                }
                lastOther = buf[0];
            } else if (r != REG_ERROR_NOT_FOUND || lastOther >= 0) {
                return 13;
            }
            size = sizeof(buf);
            if (RegQueryValue(key, "Keep", nullptr, buf, &size) != REG_SUCCESS || buf[0] != 0x55) {
                return 14;
            }
        }
        return 0;
    };
    // A reader of the raw file that only ever sees whole files.
    auto reader = [&]() -> int {
        for (int i = 0; i < 2000; ++i) {
            const std::string text = ReadTextFile(ValuesPath());
            // An empty file, one without its final newline, or one not starting with the Keep line
            // would be a rewrite seen half done.
            if (text.empty() || text.back() != '\n' ||
                text.find("\"Keep\"=dword:00000055\n") != 0) {
                return 20;
            }
        }
        return 0;
    };
    std::vector<pid_t> children;
    for (int n = 0; n < 3; ++n) {
        const pid_t pid = fork();
        if (pid == 0) {
            // _exit ends the child with the result code without running the parent's test
            // machinery again in the child.
            _exit(n == 0 ? writer("A", "B") : n == 1 ? writer("B", "A") : reader());
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_TRUE(WaitForChild(pid, status)) << "a child did not end";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << pid;
    }
    const std::string text = ReadTextFile(ValuesPath());
    const std::string a = "\"A\"=dword:00000095\n";
    const std::string b = "\"B\"=dword:00000095\n";
    // The two writers' first writes may land in either order, so A and B may follow Keep either
    // way.
    EXPECT_TRUE(text == "\"Keep\"=dword:00000055\n" + a + b ||
                text == "\"Keep\"=dword:00000055\n" + b + a)
        << text;
    // The rewrite's scratch file values.tmp must not be left behind.
    EXPECT_FALSE(PathExists(m_dir.KeyFolder(kKeyFolder) + "/values.tmp"));
}

// A writer that never lets go of the key's lock: the write waits a few seconds, then is
// refused like one without the right; a holder that lets go within the wait does not refuse it.
TEST_F(RegistryTest, WriteWaitsForTheKeyLockWithABoundAndIsRefusedAfterIt) {
    RegKeyHandle key = OpenKey();
    ASSERT_EQ(SetDword(key, "Logging", 1), REG_SUCCESS);
    const std::string before = ReadTextFile(ValuesPath());
    const std::string lockPath = m_dir.KeyFolder(kKeyFolder) + "/values.lock";
    // An open file description of its own, so that the lock conflicts within this process too.
    const int holder = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // A blocking lock, taken at once because no one else holds it.
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    // While the lock is held the write waits out its bound and is then refused with the same code
    // as a missing right, leaving the file as it was.
    EXPECT_EQ(SetDword(key, "Logging", 0), REG_ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadTextFile(ValuesPath()), before);

    // Lets go of the lock after 300 ms, well within the write's wait.
    CBoundedThread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flock(holder, LOCK_UN);
    });
    EXPECT_EQ(SetDword(key, "Logging", 0), REG_SUCCESS);
    release.Join();
    // Closed only after Join, since the thread still uses the descriptor.
    close(holder);
    EXPECT_EQ(Query(key, "Logging").second, (std::vector<uint8_t>{0, 0, 0, 0}));
}

// ----- secrets -----

constexpr const char* kSecurity = "Software\\Veltrano\\Presendo Server\\Security";

TEST_F(RegistryTest, SecretsAreKeptOwnerOnly) {
    // Writing a secret creates the Security key as needed.
    ASSERT_EQ(WriteSecretString(kSecurity, "Digest Key", "k3Y\"\\9zQ"), REG_SUCCESS);
    ASSERT_EQ(WriteSecretString(kSecurity, "Password Reset", "reset-123456"), REG_SUCCESS);
    const std::string folder = m_dir.KeyFolder(std::string(kKeyFolder) + "/Security");
    // The secrets' folder, values file and lock file are all owner-only, whatever the plain keys
    // get.
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(ModeOf(folder + "/values"), 0600u);
    EXPECT_EQ(ModeOf(folder + "/values.lock"), 0600u);
    EXPECT_EQ(ReadTextFile(folder + "/values"),
              "\"Digest Key\"=\"k3Y\\\"\\\\9zQ\"\n\"Password Reset\"=\"reset-123456\"\n");

    std::string value;
    ASSERT_EQ(ReadSecretString(kSecurity, "Digest Key", value), REG_SUCCESS);
    EXPECT_EQ(value, "k3Y\"\\9zQ");
    // A missing name, or a missing key, both report REG_ERROR_NOT_FOUND.
    EXPECT_EQ(ReadSecretString(kSecurity, "Missing", value), REG_ERROR_NOT_FOUND);
    EXPECT_EQ(ReadSecretString("Software\\Nowhere", "Digest Key", value), REG_ERROR_NOT_FOUND);
    EXPECT_FALSE(PathExists(m_dir.KeyFolder("Software/Nowhere"))) << "reading creates no key";
}

TEST_F(RegistryTest, SecretIsRefusedFromAFileOthersMayReadOrWrite) {
    ASSERT_EQ(WriteSecretString(kSecurity, "Digest Key", "abcdefgh"), REG_SUCCESS);
    const std::string file = m_dir.KeyFolder(std::string(kKeyFolder) + "/Security/values");
    // Each mode gives group or others one read or write bit; any such bit refuses the read with
    // ACCESS_DENIED and leaves the output string untouched.
    for (const unsigned mode : {0644u, 0640u, 0604u, 0620u, 0602u}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(file.c_str(), mode), 0);
        std::string value = "unchanged";
        EXPECT_EQ(ReadSecretString(kSecurity, "Digest Key", value), REG_ERROR_ACCESS_DENIED);
        EXPECT_EQ(value, "unchanged");
    }
    // The next write makes the file owner-only again.
    ASSERT_EQ(WriteSecretString(kSecurity, "Password Reset", "r"), REG_SUCCESS);
    EXPECT_EQ(ModeOf(file), 0600u);
    std::string value;
    EXPECT_EQ(ReadSecretString(kSecurity, "Digest Key", value), REG_SUCCESS);
    EXPECT_EQ(value, "abcdefgh");
}

TEST_F(RegistryTest, SecretThroughALinkOrOfAnotherTypeIsRefused) {
    ASSERT_EQ(WriteSecretString(kSecurity, "Digest Key", "abcdefgh"), REG_SUCCESS);
    const std::string folder = m_dir.KeyFolder(std::string(kKeyFolder) + "/Security");
    {
        RegKeyHandle key;
        // The key is opened as a plain key with REG_OPTION_PRIVATE to put a non-string value among
        // the secrets.
        ASSERT_EQ(
            RegCreateKey(RegRoot::LocalMachine, kSecurity, KEY_WRITE, key, REG_OPTION_PRIVATE),
            REG_SUCCESS);
        ASSERT_EQ(SetDword(key, "Number", 5), REG_SUCCESS);
    }
    std::string value;
    // A secret must be a string; a DWORD there is REG_ERROR_INVALID_DATA.
    EXPECT_EQ(ReadSecretString(kSecurity, "Number", value), REG_ERROR_INVALID_DATA);

    const std::string elsewhere = m_dir.Path() + "/planted";
    WriteTextFile(elsewhere, "\"Digest Key\"=\"planted!\"\n");
    chmod(elsewhere.c_str(), 0600);
    ASSERT_EQ(unlink((folder + "/values").c_str()), 0);
    // The planted target is 0600 and so passes the mode check; the link alone is enough to refuse
    // the read.
    ASSERT_EQ(symlink(elsewhere.c_str(), (folder + "/values").c_str()), 0);
    EXPECT_EQ(ReadSecretString(kSecurity, "Digest Key", value), REG_ERROR_ACCESS_DENIED);
}

}  // namespace

namespace {

// A user who may only read the key holds every lock a read-only descriptor can take; a save of
// the key's owner goes on at once all the same, and the key's own lock stays closed to them.
TEST_F(RegistryTest, AReaderCannotHoldUpASave) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to drop to an unprivileged user";
    }
    RegKeyHandle key = OpenKey();
    ASSERT_EQ(SetDword(key, "Logging", 1), REG_SUCCESS);
    const std::string folder = m_dir.KeyFolder(kKeyFolder);
    const std::string lockFile = folder + "/values.lock";
    // A lock file that others may read (as earlier versions made it) is made private again.
    ASSERT_EQ(chmod(lockFile.c_str(), 0644), 0);
    ASSERT_EQ(SetDword(key, "Logging", 2), REG_SUCCESS);
    struct stat st {};
    ASSERT_EQ(stat(lockFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // In the unprivileged run the lock file must not open for reading at all (code 3), and then
    // the key folder and values file must open and lock (code 4 if not).
    servicetest::CUnprivilegedHolder holder([&] {
        if (open(lockFile.c_str(), O_RDONLY) >= 0 || errno != EACCES) {
            return 3;
        }
        return servicetest::OpenAndLockAll({folder, ValuesPath()}) ? 0 : 4;
    });
    EXPECT_TRUE(holder.IsHolding()) << "the unprivileged holder did not get its locks";
    if (holder.IsHolding()) {
        // The owner's save goes ahead while another user holds locks on the folder and the values
        // file.
        EXPECT_EQ(SetDword(key, "Logging", 3), REG_SUCCESS);
    }
    EXPECT_EQ(holder.Release(), 0);
    // The save that ran while the locks were held is the one that stays.
    EXPECT_EQ(Query(key, "Logging").second, (std::vector<uint8_t>{3, 0, 0, 0}));
}

}  // namespace
