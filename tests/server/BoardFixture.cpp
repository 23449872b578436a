// The data layer's test fixture: private folder, recording error hook and table readers.
#include "tests/server/BoardFixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/CServerSettings.h"
#include "platform/ProgramInfo.h"

namespace {

// Guards g_errors, which RecordingHook appends to and TakeErrors empties.
std::mutex g_errorsMutex;
std::vector<EngineError> g_errors;

// Keeps the engine's error code and its first text (the file, in TearDown's report). A null text
// is stored as empty.
void RecordingHook(Code4* /*c4*/, int errCode, long /*location*/, const char* s1,
                   const char* /*s2*/, const char* /*s3*/) {
    const std::lock_guard<std::mutex> lock(g_errorsMutex);
    g_errors.push_back({errCode, s1 != nullptr ? s1 : ""});
}

// Single quotes around an argument for /bin/sh; the arguments are the tests' own paths.
std::string ShellQuote(const std::string& arg) {
    std::string out = "'";
    for (const char c : arg) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// A pipe from a child process, closed (and waited for) on every way out.
class CPipe {
public:
    explicit CPipe(FILE* pFile) : m_pFile(pFile) {}
    ~CPipe() { Close(); }
    CPipe(const CPipe&) = delete;
    CPipe& operator=(const CPipe&) = delete;
    FILE* get() const { return m_pFile; }
    // The child's wait status, or -1 when there is no pipe.
    int Close() {
        // Clearing the pointer lets the destructor call Close again after an explicit Close
        // without a second pclose. In that case it returns -1.
        const int status = m_pFile != nullptr ? pclose(m_pFile) : -1;
        m_pFile = nullptr;
        return status;
    }

private:
    FILE* m_pFile;
};

}  // namespace

// The hook goes in first, and leftover errors from earlier tests are dropped. The folder is a
// fresh one made by mkdtemp. The status history setting is saved here and forced on, and TearDown
// puts it back.
void BoardFixture::SetUp() {
    error4SetHook(&RecordingHook);
    TakeErrors();
    m_pClock = std::make_unique<CFakeRecordClock>(kStartTime);
    std::string strTemplate = GetTempFolder() + "board-XXXXXX";
    ASSERT_NE(mkdtemp(strTemplate.data()), nullptr);
    m_strFolder = strTemplate;
    m_bSavedStatusHistory = g_Settings.m_bStatusHistory;
    g_Settings.m_bStatusHistory = 1;
    Reopen();
}

void BoardFixture::TearDown() {
    // The database is destroyed before the errors are collected and the folder is removed, so
    // anything it reports while closing is still counted.
    m_pDb.reset();
    g_Settings.m_bStatusHistory = m_bSavedStatusHistory;
    // Any engine error recorded during the test makes that test fail.
    const std::vector<EngineError> errors = TakeErrors();
    for (const EngineError& e : errors) {
        ADD_FAILURE() << "engine error " << e.code << " on " << e.file;
    }
    std::error_code ec;
    std::filesystem::remove_all(m_strFolder, ec);
    m_pClock.reset();
}

void BoardFixture::Build() {
    ASSERT_EQ(m_pDb->BuildDatabase("admin@board.test", "Ada", "Admin", "secret"), 1);
}

void BoardFixture::Reopen() {
    // The old instance is destroyed before the new one is set up on the same folder.
    m_pDb.reset();
    m_pDb = std::make_unique<CBoardDatabase>();
    m_pDb->SetDataPath(m_strFolder);
    m_pDb->m_strDigestKey = kDigestKey;
}

std::vector<TableRecord> BoardFixture::ReadUsers() const {
    return ReadTable(m_pDb->m_strUserTable, std::vector<std::string>(std::begin(kUserFieldNames),
                                                                     std::end(kUserFieldNames)));
}

std::vector<TableRecord> BoardFixture::ReadHistory() const {
    return ReadTable(
        m_pDb->m_strHistoryTable,
        std::vector<std::string>(std::begin(kHistoryFieldNames), std::end(kHistoryFieldNames)));
}

std::vector<TableRecord> BoardFixture::ReadTable(const std::string& path,
                                                 const std::vector<std::string>& names) {
    std::vector<TableRecord> records;
    // A second engine context, separate from the database's own. Every way out closes the table
    // and undoes the init.
    Code4 reader;
    if (reader.init() != 0) {
        ADD_FAILURE() << "second engine context did not start";
        return records;
    }
    Data4* pData = d4open(&reader, path.c_str());
    if (pData == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        code4initUndo(&reader);
        return records;
    }
    std::vector<Field4*> fields;
    for (const std::string& name : names) {
        fields.push_back(d4field(pData, name.c_str()));
        if (fields.back() == nullptr) {
            ADD_FAILURE() << "no field " << name << " in " << path;
            d4close(pData);
            code4initUndo(&reader);
            return records;
        }
    }
    // Walks from the top until d4skip returns nonzero. Memo fields are read as memo text, and
    // deleted records are kept with their flag set.
    for (int rc = d4top(pData); rc == 0; rc = d4skip(pData, 1)) {
        TableRecord record;
        for (size_t i = 0; i < names.size(); ++i) {
            record.fields[names[i]] =
                fields[i]->type() == 'M' ? f4memoStr(fields[i]) : fields[i]->str();
        }
        record.deleted = d4deleted(pData) != 0;
        records.push_back(std::move(record));
    }
    d4close(pData);
    code4initUndo(&reader);
    return records;
}

void BoardFixture::WriteUserField(long recNo, const char* name, const std::string& text) const {
    Code4 writer;
    ASSERT_EQ(writer.init(), 0);
    writer.lockEnforce = 1;
    Data4* pData = d4open(&writer, m_pDb->m_strUserTable.c_str());
    ASSERT_NE(pData, nullptr);
    Field4* pField = d4field(pData, name);
    ASSERT_NE(pField, nullptr);
    // Record numbers count from 1, so the walk skips recNo-1 times from the top and then checks
    // where it landed.
    int rc = d4top(pData);
    for (long n = 1; n < recNo && rc == 0; ++n) {
        rc = d4skip(pData, 1);
    }
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(d4recNo(pData), recNo);
    // With lockEnforce set, the write needs the record lock. The refresh then loads the record's
    // current contents before one field is changed.
    ASSERT_EQ(d4lock(pData, recNo, 1), 0);
    d4refreshRecord(pData);
    if (pField->type() == 'N' && !text.empty()) {
        // Empty text on a numeric field goes through assign instead, since stol cannot parse it.
        pField->assignLong(std::stol(text));  // numbers stand right-aligned
    } else {
        pField->assign(text);
    }
    d4close(pData);
    code4initUndo(&writer);
}

std::string BoardFixture::RunPython(const std::string& script, const std::vector<std::string>& args,
                                    int* pStatus) {
    std::string command =
        "/usr/bin/python3 " + ShellQuote(std::string(PRESENDO_TEST_DATA) + "/board/" + script);
    for (const std::string& arg : args) {
        command += " " + ShellQuote(arg);
    }
    std::string out;
    // Reads only the script's standard output. The status is the exit code, or -1 when there is no
    // pipe or the child did not exit normally.
    CPipe pipe(popen(command.c_str(), "r"));
    if (pipe.get() == nullptr) {
        *pStatus = -1;
        return out;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), pipe.get())) > 0) {
        out.append(buf, n);
    }
    const int status = pipe.Close();
    *pStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string BoardFixture::FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

FileState BoardFixture::StateOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot look at " << path;
        return {};
    }
    constexpr long long kNano = 1'000'000'000;
    // The times are in nanoseconds: for example, 2 s and 5 ns gives 2000000005.
    return {static_cast<unsigned long long>(st.st_ino),
            st.st_mtim.tv_sec * kNano + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * kNano + st.st_ctim.tv_nsec, FileBytes(path)};
}

void BoardFixture::PutFileBytes(const std::string& path, const std::string& bytes) {
    // Truncates first, so the file ends up holding exactly these bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<EngineError> BoardFixture::TakeErrors() {
    const std::lock_guard<std::mutex> lock(g_errorsMutex);
    std::vector<EngineError> errors;
    // Swapping leaves the shared list empty for the next call.
    errors.swap(g_errors);
    return errors;
}
