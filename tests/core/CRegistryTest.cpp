// The settings' key wrapper: opening creates the key, reads fall back to the caller's default,
// writes are dropped when no key is open.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CRegistry.h"
#include "support/TestSystemDir.h"

namespace {

// The key is named with backslashes and a trailing one. KeyFolder below names the same key with
// slashes.
constexpr const char* kKey = "Software\\Veltrano\\Presendo Server\\";

// Each key is a folder under m_dir, and its values are held in a file named values inside that
// folder.
class CRegistryTest : public ::testing::Test {
protected:
    std::string KeyFolder() const { return m_dir.KeyFolder("Software/Veltrano/Presendo Server"); }
    std::string ValuesPath() const { return KeyFolder() + "/values"; }

    CTestSystemDir m_dir;
};

// Opening for reading alone still creates the key's folder but writes no values file. A read then
// gives the caller's default.
TEST_F(CRegistryTest, OpenForReadingCreatesAMissingKey) {
    CRegistry reg;
    EXPECT_TRUE(reg.Open(RegRoot::LocalMachine, kKey, KEY_READ));
    EXPECT_TRUE(PathExists(KeyFolder()));
    EXPECT_FALSE(PathExists(ValuesPath())) << "the new key is empty";
    EXPECT_EQ(reg.ReadDWORD("Logging", 42), 42);
}

struct ReadCase {
    const char* line;  // as the values file holds it
    int32_t expected;
};

// The stored bytes of any type are read little-endian when they number at most four, and shorter
// data is padded with zeros. So hex(3):34,12 gives 0x1234 and an empty hex value gives 0. A string
// counts its NUL, so "abc" is four bytes and is read, while "abcd" is five and gives the default
// -7, as does a missing name.
TEST_F(CRegistryTest, ReadDwordReturnsTheStoredBytesOfAnyValueOfAtMostFourBytes) {
    const std::vector<ReadCase> cases = {
        {"\"V\"=dword:00000001", 1},
        {"\"V\"=dword:ffffffff", -1},
        {"\"V\"=hex(3):34,12", 0x1234},
        {"\"V\"=hex(0):7f", 0x7f},
        {"\"V\"=hex(4):", 0},
        {"\"V\"=\"ab\"", 0x006261},  // "ab" and its NUL
        {"\"V\"=\"abc\"", 0x00636261},
        {"\"V\"=\"abcd\"", -7},  // 5 bytes with the NUL
        {"\"V\"=hex(b):01,02,03,04,05,06,07,08", -7},
        {"\"V\"=\"twelve chars\"", -7},
        {"\"Other\"=dword:00000001", -7},
    };
    CRegistry reg;
    ASSERT_TRUE(reg.Open(RegRoot::LocalMachine, kKey, KEY_READ));
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case writes the values file anew, so only that case's line is present.
        WriteTextFile(ValuesPath(), std::string(c.line) + "\n");
        EXPECT_EQ(reg.ReadDWORD("V", -7), c.expected);
    }
}

// A dword is stored as eight hex digits of its unsigned pattern, so -2 becomes fffffffe and reads
// back as -2. Values appear in the order they were written.
TEST_F(CRegistryTest, WriteDwordStoresFourBytesOfTypeDword) {
    CRegistry reg;
    ASSERT_TRUE(reg.Open(RegRoot::LocalMachine, kKey, KEY_READ | KEY_WRITE));
    reg.WriteDWORD("Logging", 1);
    reg.WriteDWORD("Minus", -2);
    EXPECT_EQ(ReadTextFile(ValuesPath()), "\"Logging\"=dword:00000001\n\"Minus\"=dword:fffffffe\n");
    EXPECT_EQ(reg.ReadDWORD("Minus", 0), -2);
}

// After Close, reads give the default and writes are dropped, so the file still holds only the
// value written while open.
TEST_F(CRegistryTest, AfterCloseReadsGiveDefaultsAndWritesDoNothing) {
    CRegistry reg;
    ASSERT_TRUE(reg.Open(RegRoot::LocalMachine, kKey, KEY_READ | KEY_WRITE));
    reg.WriteDWORD("Logging", 1);
    reg.Close();
    EXPECT_EQ(reg.ReadDWORD("Logging", 9), 9);
    reg.WriteDWORD("Logging", 5);
    reg.WriteDWORD("New", 5);
    EXPECT_EQ(ReadTextFile(ValuesPath()), "\"Logging\"=dword:00000001\n");
    reg.Close();  // closing a closed object does nothing
    EXPECT_EQ(reg.ReadDWORD("Logging", 9), 9);
}

// The second Open leaves the first key, so the value lands under Second and no values file appears
// under First. A path containing ".." is refused, and the object is then closed.
TEST_F(CRegistryTest, OpeningAgainClosesTheFirstKey) {
    CRegistry reg;
    ASSERT_TRUE(reg.Open(RegRoot::LocalMachine, "Software\\First", KEY_READ | KEY_WRITE));
    ASSERT_TRUE(reg.Open(RegRoot::LocalMachine, "Software\\Second", KEY_READ | KEY_WRITE));
    reg.WriteDWORD("Where", 2);
    EXPECT_FALSE(PathExists(m_dir.KeyFolder("Software/First/values")));
    EXPECT_EQ(ReadTextFile(m_dir.KeyFolder("Software/Second/values")),
              "\"Where\"=dword:00000002\n");
    // A failed Open leaves the object closed, not on the key it had.
    EXPECT_FALSE(reg.Open(RegRoot::LocalMachine, "Software\\..\\x", KEY_READ | KEY_WRITE));
    reg.WriteDWORD("Where", 3);
    EXPECT_EQ(reg.ReadDWORD("Where", -1), -1);
    EXPECT_EQ(ReadTextFile(m_dir.KeyFolder("Software/Second/values")),
              "\"Where\"=dword:00000002\n");
}

// Destroying the object through the pointer closes its key, and the value written before is found
// in the file afterwards.
TEST_F(CRegistryTest, DeletingThroughAPointerToTheClassClosesItsKey) {
    std::unique_ptr<CRegistry> reg = std::make_unique<CRegistry>();
    ASSERT_TRUE(reg->Open(RegRoot::LocalMachine, kKey, KEY_READ | KEY_WRITE));
    reg->WriteDWORD("Logging", 1);
    reg.reset();
    EXPECT_EQ(ReadTextFile(ValuesPath()), "\"Logging\"=dword:00000001\n");
}

// The parent is made read-only and the child runs unprivileged, so the key cannot be created. The
// child's return code tells which step went wrong: 1 when Open succeeded, 2 when the read did not
// give the default.
TEST_F(CRegistryTest, KeyThatMayNotBeCreatedFailsToOpenAndReadsDefaults) {
    const std::string parent = m_dir.KeyFolder("Software/Veltrano");
    CRegistry setup;
    ASSERT_TRUE(setup.Open(RegRoot::LocalMachine, "Software\\Veltrano", KEY_READ));
    setup.Close();
    ASSERT_EQ(chmod(parent.c_str(), 0555), 0);
    const int result = RunUnprivileged(parent, [&] {
        CRegistry reg;
        if (reg.Open(RegRoot::LocalMachine, kKey, KEY_READ)) {
            return 1;
        }
        if (reg.ReadDWORD("Logging", 33) != 33) {
            return 2;
        }
        reg.WriteDWORD("Logging", 1);
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(PathExists(KeyFolder()));
}

}  // namespace
