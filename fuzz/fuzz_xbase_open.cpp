// Fuzz target of the table engine's reading side: the input becomes a (damaged) table and memo
// file, which the engine opens, scans and reads field by field. Every input must end either as
// an engine error through the hook or as data read within the files' bounds.
//
// Input: a 4-byte little-endian length n, then n bytes of table file, then the memo file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Endian.h"
#include "xbase/Code4.h"

namespace {

int g_lastError = 0;

// Records the error and returns, so that the engine hands the error code back to its caller.
void RecordingHook(Code4*, int errCode, long, const char*, const char*, const char*) {
    g_lastError = errCode;
}

const std::string& Folder() {
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-xbase-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return pattern;
    }();
    return folder;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Code4 c4;
    static const bool initialised = [] {
        error4SetHook(RecordingHook);
        return true;
    }();
    (void)initialised;
    if (size < 4)
        return 0;
    size_t tableSize = DecodeLE32(data);
    data += 4;
    size -= 4;
    if (tableSize > size)
        tableSize = size;
    const std::string table = Folder() + "/t.wdb";
    Write(table, data, tableSize);
    Write(Folder() + "/t.wdm", data + tableSize, size - tableSize);

    c4.errorCode = 0;
    g_lastError = 0;
    Data4* d4 = d4open(&c4, table.c_str());
    if (d4 == nullptr) {
        if (g_lastError >= 0)
            std::abort();  // a refused open always says why
        return 0;
    }
    std::vector<Field4*> fields;
    for (int j = 1; j <= d4numFields(d4); ++j)
        fields.push_back(d4fieldJ(d4, j));
    c4.errorCode = 0;
    const long width = d4recWidth(d4);
    long records = 0;
    for (int rc = d4top(d4); rc == 0 && records < 5000; rc = d4skip(d4, 1), ++records) {
        long total = 1;
        for (Field4* f : fields) {
            const std::string text = f->str();
            if (text.size() != static_cast<size_t>(f->len()))
                std::abort();
            total += f->len();
            (void)static_cast<char>(*f);
            (void)f4long(f);
            const std::string memo = f4memoStr(f);
            if (memo.size() > size)
                std::abort();  // a memo can never be longer than the file it came from
            c4.errorCode = 0;
        }
        if (total > width)
            std::abort();
        (void)d4deleted(d4);
    }
    c4.errorCode = 0;
    (void)d4recCount(d4);
    d4close(d4);
    return 0;
}
