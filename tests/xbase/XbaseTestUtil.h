// Shared fixture of the table engine tests: a private folder per test, the two board table
// layouts, an error hook that records what the engine reports, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/FileText.h"
#include "xbase/Code4.h"
#include "xbase/FileOps.h"

namespace xbtest {

struct ReportedError {
    int code;
    std::string path;
};

// Every error the engine hands to the hook while a CXbaseTest runs, oldest first.
std::vector<ReportedError>& Reported();
void RecordingHook(Code4* c4, int errCode, long location, const char* s1, const char* s2,
                   const char* s3);

// The board's tables as the data layer creates them (its records' layouts): the user table,
// 11 fields, record length 280, and the status-history table, 5 fields, record length 193.
extern const Field4info* const kUserFields;
extern const Field4info* const kHistoryFields;

void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
uint32_t Le32(const std::string& bytes, size_t at);
uint16_t Le16(const std::string& bytes, size_t at);
uint32_t Be32(const std::string& bytes, size_t at);
// A memo text of the given length whose bytes depend on the seed.
std::string MemoText(size_t length, unsigned seed);

// The interpreter that has the other xBase readers (Debian packages), a script of
// tests/data/xbase, and a path quoted for the shell (the tests' paths hold no quote).
std::string Python();
std::string Script(const char* name);
std::string Quote(const std::string& s);
// Runs a shell command; its output (standard output and error) and wait status.
int RunScript(const std::string& command, std::string& output);
// What python3-dbfread makes of the table file where it lies (read_in_place.py): "counted N
// read M\n" with the header's count and the records it read, or what went wrong.
std::string ReadInPlace(const std::string& path);

// Puts counting (and, when asked, failing) file functions in the engine's place while it lives.
// Writes fail with errno failErrno once failAfter writes have succeeded (never when < 0), for
// nFailing writes (every later one when < 0); fsync fails when failSync is set. With a disk
// filled (FillDisk), files may grow by that many bytes more in all: a write that needs more
// writes what fits and the next fails with ENOSPC, as on a full file system, while writes
// within a file's size go through.
class CFileFaults {
public:
    CFileFaults();
    ~CFileFaults();
    CFileFaults(const CFileFaults&) = delete;
    CFileFaults& operator=(const CFileFaults&) = delete;

    static int Preads();
    static int Pwrites();
    static void FailWritesAfter(int writes, int err, int nFailing = -1);
    static void FillDisk(long room);
    static void FailSync(bool fail);
    static void Reset();
};

class CXbaseTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Path of a file in the test's folder.
    std::string PathOf(const std::string& name) const { return m_strDir + "/" + name; }
    // A fresh context with lock enforcement as the data layer sets it, and a short lock delay.
    void InitContext(Code4& c4) const;
    // Creates the table (exclusive, as the data layer does) and closes it again.
    void CreateTable(const std::string& path, const Field4info* fields);
    // Appends one user record with the given e-mail, number and memo text.
    void AppendUser(Data4* d4, const std::string& email, long number, const std::string& memo);

    std::string m_strDir;
    Code4 m_c4;
};

}  // namespace xbtest
