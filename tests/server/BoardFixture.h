// Test fixture of the data layer: a CBoardDatabase of its own on a private folder, a controlled
// record clock, an engine error hook that records instead of ending the process, and verbs that
// read the tables back through a second engine context.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/data/CBoardDatabase.h"
#include "tests/server/FakeRecordClock.h"

// One record of a table as a second engine context reads it: every field's blank-padded text
// (memo fields: the whole memo text) by its name in capitals.
struct TableRecord {
    std::map<std::string, std::string> fields;
    bool deleted = false;

    const std::string& operator[](const std::string& name) const { return fields.at(name); }
};

// What shows that a file was not written: its inode, its change and modification times to the
// nanosecond, and its bytes.
struct FileState {
    unsigned long long inode = 0;
    long long modified = 0;
    long long changed = 0;
    std::string bytes;
    bool operator==(const FileState&) const = default;
};

// An engine error that reached the hook.
struct EngineError {
    int code;
    std::string file;
};

class BoardFixture : public ::testing::Test {
protected:
    static constexpr int32_t kStartTime = 1'500'000;
    static inline const std::string kDigestKey = "T3stKey8";
    static inline const char* const kUserFieldNames[] = {
        "EMAIL",   "FNAME",    "LNAME",    "PASSWORD", "DEPTID",  "STATUS",
        "MESSAGE", "DATETIME", "SETTINGS", "INFOVER",  "USERINFO"};
    static inline const char* const kHistoryFieldNames[] = {"EMAIL", "STATUS", "MESSAGE",
                                                            "DATETIME", "CHANGE"};

    void SetUp() override;
    void TearDown() override;

    // BuildDatabase with the administrator admin@board.test (Ada Admin, password "secret").
    void Build();
    // A fresh CBoardDatabase on the same folder, as a restarted server has it (not loaded).
    void Reopen();

    std::vector<TableRecord> ReadUsers() const;
    std::vector<TableRecord> ReadHistory() const;
    static std::vector<TableRecord> ReadTable(const std::string& path,
                                              const std::vector<std::string>& names);
    // Sets one field of record recNo (1-based) of the user table through a second engine
    // context, as another program sharing the table would; a numeric field takes the text as a
    // number (right-aligned), or blank when it is empty.
    void WriteUserField(long recNo, const char* name, const std::string& text) const;
    // Runs a Python script of tests/data/board with the Debian interpreter (which has the
    // python3-dbf and python3-dbfread modules); its standard output, and its exit status.
    static std::string RunPython(const std::string& script, const std::vector<std::string>& args,
                                 int* pStatus);

    // A whole file's bytes (empty when it cannot be read), and a file written anew.
    static std::string FileBytes(const std::string& path);
    static void PutFileBytes(const std::string& path, const std::string& bytes);
    // The file's FileState; a failure when it cannot be looked at.
    static FileState StateOf(const std::string& path);

    // Engine errors since the last call; the fixture fails a test that leaves any unread.
    static std::vector<EngineError> TakeErrors();

    std::string Path(const std::string& name) const { return m_strFolder + "/" + name; }
    static std::string Padded(const std::string& text, size_t width) {
        return text + std::string(width - text.size(), ' ');
    }
    // A numeric field's text: right-aligned in its width.
    static std::string Number(long value, size_t width) {
        const std::string digits = std::to_string(value);
        return std::string(width - digits.size(), ' ') + digits;
    }

    std::unique_ptr<CFakeRecordClock> m_pClock;
    std::unique_ptr<CBoardDatabase> m_pDb;
    std::string m_strFolder;

private:
    int32_t m_bSavedStatusHistory = 0;
};
