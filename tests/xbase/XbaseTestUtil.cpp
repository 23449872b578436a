// The engine tests' fixture and helpers.
#include "XbaseTestUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Endian.h"
#include "server/data/CHistoryRecord.h"
#include "server/data/CUserRecord.h"

namespace xbtest {

// One list for the whole test program, kept in a function-local static; SetUp empties it, so each
// test sees only the errors of its own run.
std::vector<ReportedError>& Reported() {
    static std::vector<ReportedError> errors;
    return errors;
}

// Keeps only the code and the file name; a null s1 is stored as an empty path.
void RecordingHook(Code4*, int errCode, long, const char* s1, const char*, const char*) {
    Reported().push_back({errCode, s1 ? s1 : ""});
}

namespace {

// The layouts live in these vectors for the whole program, so the pointers taken from them just
// below stay valid; being defined first in this file, the vectors are filled before those pointers
// are taken.
const std::vector<Field4info> kUserLayout = CUserRecord::Layout();
const std::vector<Field4info> kHistoryLayout = CHistoryRecord::Layout();

}  // namespace

const Field4info* const kUserFields = kUserLayout.data();
const Field4info* const kHistoryFields = kHistoryLayout.data();

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

uint32_t Le32(const std::string& b, size_t at) {
    return DecodeLE32(reinterpret_cast<const uint8_t*>(b.data() + at));
}

// Built byte by byte, low byte first; needs at + 1 to lie within b.
uint16_t Le16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                                 (static_cast<uint8_t>(b[at + 1]) << 8));
}

uint32_t Be32(const std::string& b, size_t at) {
    return DecodeBE32(reinterpret_cast<const uint8_t*>(b.data() + at));
}

// Each letter depends on position and seed: with seed 0, i = 0 gives 'a', i = 1 gives 'h', and i =
// 26 gives 'b' ((182 + 1) % 26 = 1).
std::string MemoText(size_t length, unsigned seed) {
    std::string text(length, ' ');
    for (size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + seed * 13 + i / 26) % 26);
    // Texts longer than two bytes get a newline in the middle, e.g. index 2 of a five-byte text.
    if (length > 2)
        text[length / 2] = '\n';
    return text;
}

std::string Python() {
    return FileExists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

std::string Script(const char* name) {
    return std::string(PRESENDO_TEST_DATA) + "/xbase/" + name;
}

std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

int RunScript(const std::string& command, std::string& output) {
    output.clear();
    // Standard error is merged into the captured output; -1 means the shell could not be started,
    // otherwise the result is pclose's wait status.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        output.append(buf, n);
    return ::pclose(pipe);
}

std::string ReadInPlace(const std::string& path) {
    std::string output;
    // The exit status is dropped; callers judge by the text alone.
    RunScript(Python() + " " + Quote(Script("read_in_place.py")) + " " + Quote(path), output);
    return output;
}

namespace {
// Shared by every installed table; -1 in g_failAfter, g_failing and g_room means that fault is
// off.
std::atomic<int> g_preads{0};
std::atomic<int> g_pwrites{0};
std::atomic<int> g_failAfter{-1};
std::atomic<int> g_failErrno{ENOSPC};
std::atomic<int> g_failing{-1};
std::atomic<long> g_room{-1};

// The bytes of a write of n at off that fit in what is left of the filled disk (all of them when
// it is not filled), taken from it.
size_t TakeRoom(int fd, size_t n, off_t off) {
    const long room = g_room.load();
    struct stat st {};
    if (room < 0 || xbPosixFileOps().fstat(fd, &st) != 0)
        return n;
    const off_t end = off + static_cast<off_t>(n);
    if (end <= st.st_size)
        return n;
    const off_t grown = std::min<off_t>(end - std::max(off, st.st_size), room);
    g_room = room - static_cast<long>(grown);
    return static_cast<size_t>(std::max(off, st.st_size) + grown - off);
}
std::atomic<bool> g_failSync{false};

// One table for the whole program: the engine's own threads may still call through it a moment
// after it was removed.
const XbFileOps& FaultyFileOps() {
    static const XbFileOps table = [] {
        XbFileOps ops = xbPosixFileOps();
        ops.pread = [](int fd, void* buf, size_t n, off_t off) -> ssize_t {
            ++g_preads;
            return xbPosixFileOps().pread(fd, buf, n, off);
        };
        ops.pwrite = [](int fd, const void* buf, size_t n, off_t off) -> ssize_t {
            const int done = g_pwrites++;
            const int after = g_failAfter.load();
            const int failing = g_failing.load();
            // done counts failed writes too: with after 2 and failing 1, writes 0 and 1 succeed,
            // write 2 fails and writes 3 on succeed again.
            if (after >= 0 && done >= after && (failing < 0 || done < after + failing)) {
                errno = g_failErrno.load();
                return -1;
            }
            const size_t fits = TakeRoom(fd, n, off);
            // Only a write that fits nothing fails; zero-length writes pass through.
            if (fits == 0 && n > 0) {
                errno = ENOSPC;
                return -1;
            }
            return xbPosixFileOps().pwrite(fd, buf, fits, off);
        };
        ops.fsync = [](int fd) -> int {
            if (g_failSync.load()) {
                errno = EIO;
                return -1;
            }
            return xbPosixFileOps().fsync(fd);
        };
        return ops;
    }();
    return table;
}

}  // namespace

CFileFaults::CFileFaults() {
    // Counters are cleared before the table is installed, so nothing counted by an earlier fixture
    // leaks in.
    Reset();
    xbSetFileOps(&FaultyFileOps());
}

CFileFaults::~CFileFaults() {
    // The engine is switched back to the real functions before the settings are cleared.
    xbSetFileOps(nullptr);
    Reset();
}

int CFileFaults::Preads() {
    return g_preads.load();
}
int CFileFaults::Pwrites() {
    return g_pwrites.load();
}
void CFileFaults::FailWritesAfter(int writes, int err, int nFailing) {
    // Writes are counted afresh from this call; g_failAfter is stored last, so the other settings
    // are in place when failing starts.
    g_pwrites = 0;
    g_failErrno = err;
    g_failing = nFailing;
    g_failAfter = writes;
}
void CFileFaults::FillDisk(long room) {
    g_room = room;
}
void CFileFaults::FailSync(bool fail) {
    g_failSync = fail;
}
void CFileFaults::Reset() {
    g_preads = 0;
    g_pwrites = 0;
    g_failAfter = -1;
    g_failing = -1;
    g_room = -1;
    g_failSync = false;
}

void CXbaseTest::SetUp() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/xbase-XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern in place; on failure the test stops with m_strDir
    // left empty.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_strDir = pattern;
    Reported().clear();
    error4SetHook(RecordingHook);
    InitContext(m_c4);
}

// Tables are closed while the hook still records, so errors from closing reach Reported().
void CXbaseTest::TearDown() {
    code4initUndo(&m_c4);
    error4SetHook(nullptr);
    std::error_code ec;
    // The error_code overload never throws, so a folder that cannot be removed does not fail the
    // test.
    std::filesystem::remove_all(m_strDir, ec);
}

void CXbaseTest::InitContext(Code4& c4) const {
    ASSERT_EQ(c4.init(), 0);
    c4.lockEnforce = 1;
    c4.lockDelayMs = 20;
    // A lock held elsewhere is given up after about 100 × 20 ms = 2 s.
    c4.lockAttempts = 100;
}

void CXbaseTest::CreateTable(const std::string& path, const Field4info* fields) {
    // Exclusive only for the create; the mode is set back before the asserts, so a failed create
    // still leaves the context shared.
    m_c4.accessMode = XB_ACCESS_EXCLUSIVE;
    Data4* d4 = d4create(&m_c4, path.c_str(), fields);
    m_c4.accessMode = XB_ACCESS_SHARED;
    ASSERT_NE(d4, nullptr);
    ASSERT_EQ(d4close(d4), 0);
}

void CXbaseTest::AppendUser(Data4* d4, const std::string& email, long number,
                            const std::string& memo) {
    ASSERT_EQ(d4appendStart(d4, 0), 0);
    ASSERT_EQ(d4blank(d4), 0);
    // The table must have the user layout's email, deptid, status and userinfo fields.
    d4field(d4, "email")->assign(email);
    d4field(d4, "deptid")->assignLong(number);
    d4field(d4, "status")->assign("T");
    d4field(d4, "userinfo")->assign(memo);
    ASSERT_EQ(d4append(d4), 0);
}

}  // namespace xbtest
