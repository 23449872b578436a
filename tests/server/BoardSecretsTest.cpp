// Tests of the server's secrets: the digest key created once and kept, the password reset value,
// and a secrets file that others could read being refused and left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/ProgramInfo.h"
#include "platform/Registry.h"
#include "server/data/BoardSecrets.h"
#include "server/data/CBoardDatabase.h"
#include "server/data/PasswordDigest.h"
#include "support/FileText.h"

namespace {

// The security folder is removed before and after each test, so no test sees a key or values file
// that another test left behind.
class BoardSecretsTest : public ::testing::Test {
protected:
    void SetUp() override { RemoveSecurityKey(); }
    void TearDown() override { RemoveSecurityKey(); }

    static std::string SecurityFolder() {
        // The folder where the security key is kept, under the local-machine root that
        // RegRootFolder maps to a directory.
        return RegRootFolder(RegRoot::LocalMachine) + "/Software/Veltrano/Presendo Server/Security";
    }
    // The file that holds the secrets as "Name"="value" lines, as the tests write and search it.
    static std::string ValuesFile() { return SecurityFolder() + "/values"; }
    static void RemoveSecurityKey() {
        std::error_code ec;
        // The error_code overload keeps a missing folder from counting as a failure.
        std::filesystem::remove_all(SecurityFolder(), ec);
    }
    static bool IsKeyCharacter(char c) {
        // The 62 ASCII letters and digits a random key may hold.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    }
};

}  // namespace

// Each of 200 keys must have DIGEST_KEY_LENGTH characters, all letters or digits. All 200 keys
// must differ.
TEST_F(BoardSecretsTest, RandomKeysAreEightLettersOrDigits) {
    std::set<std::string> seen;
    std::set<char> characters;
    for (int i = 0; i < 200; ++i) {
        const std::string key = MakeRandomDigestKey();
        ASSERT_EQ(key.size(), DIGEST_KEY_LENGTH);
        for (const char c : key) {
            ASSERT_TRUE(IsKeyCharacter(c)) << key;
            characters.insert(c);
        }
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_GT(characters.size(), 55u);  // 1600 draws from 62 characters miss hardly any
}

// With no store at all, LoadSecrets succeeds, makes a key and leaves the reset value empty. The
// values file is written for the owner alone (0600) inside a folder of mode 0700.
TEST_F(BoardSecretsTest, AMissingKeyIsCreatedOnceAndThenKept) {
    CBoardDatabase db;
    ASSERT_EQ(db.LoadSecrets(), 0);
    const std::string key = db.m_strDigestKey;
    ASSERT_EQ(key.size(), DIGEST_KEY_LENGTH);
    EXPECT_EQ(db.m_strPasswordReset, "");

    struct stat st {};
    ASSERT_EQ(stat(ValuesFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(SecurityFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(ReadFileText(ValuesFile()).find("\"Digest Key\"=\"" + key + "\""), std::string::npos);

    // A second database reads the stored key back instead of making another one.
    CBoardDatabase again;
    ASSERT_EQ(again.LoadSecrets(), 0);
    EXPECT_EQ(again.m_strDigestKey, key);
}

// Stored values are taken as they are, even a key holding '+', which a random key never holds.
TEST_F(BoardSecretsTest, AnAdministratorsValuesAreUsed) {
    ASSERT_EQ(WriteSecretString(SECURITY_KEY_PATH, "Digest Key", "Old+Key1"), REG_SUCCESS);
    ASSERT_EQ(WriteSecretString(SECURITY_KEY_PATH, "Password Reset", "Reset4Admins"), REG_SUCCESS);
    CBoardDatabase db;
    ASSERT_EQ(db.LoadSecrets(), 0);
    EXPECT_EQ(db.m_strDigestKey, "Old+Key1");
    EXPECT_EQ(db.m_strPasswordReset, "Reset4Admins");
}

// An empty stored key is replaced by a new key of full length, as if no key had been stored.
TEST_F(BoardSecretsTest, AnEmptyKeyCountsAsNone) {
    ASSERT_EQ(WriteSecretString(SECURITY_KEY_PATH, "Digest Key", ""), REG_SUCCESS);
    CBoardDatabase db;
    ASSERT_EQ(db.LoadSecrets(), 0);
    EXPECT_EQ(db.m_strDigestKey.size(), DIGEST_KEY_LENGTH);
}

// Once group and others may read the file (0644), LoadSecrets refuses it with
// REG_ERROR_ACCESS_DENIED and leaves the key empty. The file stays byte for byte as it was, so no
// new key replaces the old one.
TEST_F(BoardSecretsTest, AFileOthersCanReadIsRefusedAndNotReplaced) {
    ASSERT_EQ(WriteSecretString(SECURITY_KEY_PATH, "Digest Key", "Old+Key1"), REG_SUCCESS);
    ASSERT_EQ(chmod(ValuesFile().c_str(), 0644), 0);
    const std::string before = ReadFileText(ValuesFile());
    CBoardDatabase db;
    EXPECT_EQ(db.LoadSecrets(), REG_ERROR_ACCESS_DENIED);
    EXPECT_EQ(db.m_strDigestKey, "");
    EXPECT_EQ(ReadFileText(ValuesFile()), before);
}

TEST_F(BoardSecretsTest, BuildDatabaseWithoutAKeyLoadsOrCreatesOne) {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer.
    std::string folder = GetTempFolder() + "secrets-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    {
        CBoardDatabase db;
        db.SetDataPath(folder);
        EXPECT_EQ(db.BuildDatabase("admin@x", "A", "X", "pw"), 1);
        ASSERT_EQ(db.m_strDigestKey.size(), DIGEST_KEY_LENGTH);
        std::string stored;
        ASSERT_EQ(ReadSecretString(SECURITY_KEY_PATH, "Digest Key", stored), REG_SUCCESS);
        EXPECT_EQ(stored, db.m_strDigestKey);
        ASSERT_EQ(db.m_Users.GetCount(), 1u);
        // The admin's stored password is the digest of the upper-cased password, taken with the
        // key now in the store.
        EXPECT_EQ((*db.m_Users.begin())->GetPassword(), GetPasswordDigest(stored, "PW"));
    }
    std::filesystem::remove_all(folder);
}

TEST_F(BoardSecretsTest, BuildDatabaseBuildsNothingWhenTheStoreRefusesTheKey) {
    ASSERT_EQ(WriteSecretString(SECURITY_KEY_PATH, "Digest Key", "Old+Key1"), REG_SUCCESS);
    // Group read alone (0640) is also refused. BuildDatabase still returns 1 here, yet it adds no
    // user and creates neither table file.
    ASSERT_EQ(chmod(ValuesFile().c_str(), 0640), 0);
    std::string folder = GetTempFolder() + "secrets-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    {
        CBoardDatabase db;
        db.SetDataPath(folder);
        EXPECT_EQ(db.BuildDatabase("admin@x", "A", "X", "pw"), 1);
        EXPECT_TRUE(db.m_Users.IsEmpty());
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/presendo.wdb"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/presendo.wdh"));
    std::filesystem::remove_all(folder);
}

// A board whose user table holds password digests, and the secrets file as the test writes it.
class LostDigestKeyTest : public BoardSecretsTest {
protected:
    // Builds a board in a fresh folder with the admin password "pw". Its user table then holds a
    // digest made with m_strKey, which the cases below lose or keep.
    void SetUp() override {
        BoardSecretsTest::SetUp();
        m_folder = GetTempFolder() + "lost-key-XXXXXX";
        ASSERT_NE(mkdtemp(m_folder.data()), nullptr);
        CBoardDatabase db;
        db.SetDataPath(m_folder);
        ASSERT_EQ(db.BuildDatabase("admin@x", "A", "X", m_strPassword), 1);
        ASSERT_EQ(db.m_strDigestKey.size(), DIGEST_KEY_LENGTH);
        m_strKey = db.m_strDigestKey;
    }
    void TearDown() override {
        std::filesystem::remove_all(m_folder);
        BoardSecretsTest::TearDown();
    }
    // Replaces the whole values file with text instead of going through WriteSecretString, so
    // malformed or repeated lines can be written.
    void WriteSecrets(const std::string& text) const {
        std::ofstream(ValuesFile(), std::ios::binary | std::ios::trunc) << text;
    }

    std::string m_folder;
    std::string m_strPassword = "pw";
    std::string m_strKey;
};

// The key of stored digests gone or emptied (by hand, or a later line): a server must refuse
// to start rather than make a key that fails every stored password, and leave the store alone.
TEST_F(LostDigestKeyTest, AServerRefusesAMissingOrEmptyKeyAndChangesNothing) {
    // In every case LoadSecrets reports REG_ERROR_NOT_FOUND and leaves the key empty. The file
    // keeps exactly the text written. A later empty line overrides the good key before it, and a
    // value without quotes counts as no value.
    const std::string strKeyLine = "\"Digest Key\"=\"" + m_strKey + "\"\n";
    const struct {
        const char* pszName;
        std::string text;
    } cases[] = {
        {"empty", "\"Digest Key\"=\"\"\n"},
        {"a later empty line", strKeyLine + "\"Digest Key\"=\"\"\n"},
        {"a line that is no value", "\"Digest Key\"=" + m_strKey + "\n"},
        {"missing", "\"Password Reset\"=\"ResetValue12\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        WriteSecrets(c.text);
        CBoardDatabase db;
        db.SetDataPath(m_folder);
        EXPECT_EQ(db.LoadSecrets(), REG_ERROR_NOT_FOUND);
        EXPECT_EQ(db.m_strDigestKey, "");
        EXPECT_EQ(ReadFileText(ValuesFile()), c.text);
    }
}

// Only where no digest could be failed is a key made: for new tables, and for a table of empty
// passwords alone.
TEST_F(LostDigestKeyTest, AKeyIsMadeForNewTablesAndForATableWithoutDigests) {
    // With "new tables", the empty key is written before BuildDatabase, which must then make a
    // key. With "no digest", the admin gets an empty password, and the empty key is written only
    // afterwards, so LoadSecrets on that table must make the key.
    struct Board {
        const char* pszName;
        std::string strPassword;
        bool bBuiltAfter;  // the empty key is found by BuildDB, else by a later start
    };
    for (const Board& board : {Board{"new tables", "pw", true}, Board{"no digest", "", false}}) {
        SCOPED_TRACE(board.pszName);
        std::string folder = GetTempFolder() + "new-key-XXXXXX";
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        if (board.bBuiltAfter) {
            WriteSecrets("\"Digest Key\"=\"\"\n");
        }
        CBoardDatabase builder;
        builder.SetDataPath(folder);
        ASSERT_EQ(builder.BuildDatabase("admin@x", "A", "X", board.strPassword), 1);
        ASSERT_EQ(builder.m_Users.GetCount(), 1u);
        if (!board.bBuiltAfter) {
            WriteSecrets("\"Digest Key\"=\"\"\n");
            CBoardDatabase db;
            db.SetDataPath(folder);
            EXPECT_EQ(db.LoadSecrets(), 0);
            EXPECT_EQ(db.m_strDigestKey.size(), DIGEST_KEY_LENGTH);
        }
        std::string stored;
        ASSERT_EQ(ReadSecretString(SECURITY_KEY_PATH, "Digest Key", stored), REG_SUCCESS);
        EXPECT_EQ(stored.size(), DIGEST_KEY_LENGTH);
        // The new key is random and must not repeat the key of the board built in SetUp.
        EXPECT_NE(stored, m_strKey);
        std::filesystem::remove_all(folder);
    }
}
