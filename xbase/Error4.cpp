// The engine's error routine, its hook and the descriptions of its error codes.
#include <atomic>

#include "xbase/Code4.h"

namespace {

// Holds the hook that error4 calls; atomic so that error4SetHook on one thread and error4 on
// another never race on the pointer. While it is null, error4 only records the code and returns
// it.
std::atomic<ErrorHook> g_pErrorHook{nullptr};

struct ErrorText {
    int code;
    const char* text;
};

// Searched from the front by error4text, so a code listed twice would always get its first text; a
// code not listed falls through to the fallback string.
constexpr ErrorText kErrorTexts[] = {
    {XB_ERR_CLOSE, "Closing File"},
    {XB_ERR_CREATE, "Creating File"},
    {XB_ERR_LOCK, "Locking File"},
    {XB_ERR_OPEN, "Opening File"},
    {XB_ERR_PERMISSION, "Permission Error Opening File"},
    {XB_ERR_FILE_COUNT, "File Handle Count Overflow Error Opening File"},
    {XB_ERR_FILE_FIND, "File Find Error Opening File"},
    {XB_ERR_READ, "Reading File"},
    {XB_ERR_UNLOCK, "Unlocking File"},
    {XB_ERR_WRITE, "Writing File"},
    {XB_ERR_NOT_DATA, "File is not a Data File"},
    {XB_ERR_HEADER_FIELDS, "Table Header Disagrees With Its Fields"},
    {XB_ERR_FIELD_NAME, "Unknown Field Name"},
    {XB_ERR_LOCK_ENFORCE, "Record Changed Without a Lock"},
    {XB_ERR_MEMORY, "Out of Memory"},
    {XB_ERR_NULL_HANDLE, "Null Handle Passed to the Engine"},
};

}  // namespace

void error4SetHook(ErrorHook hook) {
    // The release store pairs with the acquire load in error4, so a thread that sees the new hook
    // also sees whatever was set up before it was installed.
    g_pErrorHook.store(hook, std::memory_order_release);
}

// Returns a string literal and never null, e.g. XB_ERR_READ gives "Reading File" and any unlisted
// code gives the fallback below.
const char* error4text(int errCode) {
    for (const ErrorText& entry : kErrorTexts) {
        if (entry.code == errCode)
            return entry.text;
    }
    return "Invalid or Unknown Error Code";
}

// Returns errCode unchanged so that callers can write "return error4(...)". A non-null context
// gets the code stored first, so its later calls that test errorCode < 0 stop at once; with errOff
// set, the code is still stored but the hook is skipped. A null context skips both of those steps
// and goes straight to the hook, which then receives a null c4.
int error4(Code4* c4, int errCode, long location, const char* s1, const char* s2, const char* s3) {
    if (c4 != nullptr) {
        c4->errorCode = errCode;
        if (c4->errOff)
            return errCode;
    }
    // The hook is loaded once here, so a hook replaced during the call does not change which one
    // runs.
    if (ErrorHook hook = g_pErrorHook.load(std::memory_order_acquire))
        hook(c4, errCode, location, s1, s2, s3);
    return errCode;
}
