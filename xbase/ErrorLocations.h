// Where in the engine an error was raised: the location number that error4 hands to the hook,
// one per place that raises an error, so that a logged number leads to exactly one line.
//
// Each engine file numbers its places in a range of its own:
//   Code4.cpp 100-199, Data4.cpp 200-399, Data4Api.cpp 400-499, Field4.cpp 500-599,
//   File4.cpp 600-699, Memo4.cpp 700-799.
// A number is never given twice; the check at the end of this header refuses a list that does.
#pragma once

#include <cstddef>

// name, number
#define XB_ERROR_LOCATIONS(X)                \
    /* Code4.cpp */                          \
    X(kContextInit, 100)                     \
    X(kContextCloseAllNull, 110)             \
    X(kContextInitUndoNull, 120)             \
    /* Data4.cpp: opening and creating */    \
    X(kTableOpen, 200)                       \
    X(kTableOpenGuardBusy, 201)              \
    X(kTableOpenGuardFailed, 202)            \
    X(kTableOpenReplacedTooOften, 203)       \
    X(kTableOpenLayout, 204)                 \
    X(kTableCreateNoFields, 210)             \
    X(kTableCreateFieldName, 211)            \
    X(kTableCreateFieldType, 212)            \
    X(kTableCreateTooLong, 213)              \
    X(kTableCreateTableExists, 214)          \
    X(kTableCreateGuard, 215)                \
    X(kTableCreateWrite, 216)                \
    X(kTableCreateSync, 217)                 \
    X(kTableCreateMemoSync, 218)             \
    X(kTableCreateMemoName, 219)             \
    X(kTableCloseMemo, 220)                  \
    X(kTableClose, 221)                      \
    X(kTableCreateName, 222)                 \
    X(kTableCreateMemoExists, 223)           \
    X(kTableCreateTemporary, 224)            \
    /* Data4.cpp: header and replacement */  \
    X(kTableIdentify, 230)                   \
    X(kTableReopenIdentify, 240)             \
    X(kTableReopenReplacedTooOften, 241)     \
    X(kTableReopenLayout, 242)               \
    X(kTableReopenShape, 243)                \
    /* Data4.cpp: locks */                   \
    X(kTableUnlock, 250)                     \
    X(kTableLockRecordNumber, 251)           \
    X(kTableLockRecord, 252)                 \
    X(kTableLockAll, 253)                    \
    X(kTableLockAllCount, 254)               \
    /* Data4.cpp: the current record */      \
    X(kTableReadLocked, 260)                 \
    X(kTableReadBlock, 261)                  \
    X(kTableWriteRecord, 270)                \
    X(kTableMemoPointer, 280)                \
    X(kTableMemoFileMissing, 281)            \
    X(kTableTopCount, 290)                   \
    X(kTableSkipCount, 291)                  \
    X(kTableRecCount, 292)                   \
    X(kTableRefresh, 293)                    \
    /* Data4.cpp: new and removed records */ \
    X(kTableBlank, 300)                      \
    X(kTableAppendLock, 310)                 \
    X(kTableAppendUnlock, 311)               \
    X(kTableAppendCount, 312)                \
    X(kTableAppendSize, 313)                 \
    X(kTableAppendShortFile, 314)            \
    X(kTableAppendFull, 315)                 \
    X(kTableAppendWrite, 316)                \
    X(kTableAppendWriteCount, 317)           \
    X(kTableDelete, 320)                     \
    X(kTableDeferReadOnly, 325)              \
    X(kTablePackReadOnly, 329)               \
    X(kTablePackCount, 330)                  \
    X(kTablePackSize, 331)                   \
    X(kTablePackCreate, 332)                 \
    X(kTablePackReadHeader, 333)             \
    X(kTablePackWriteHeader, 334)            \
    X(kTablePackReadRecords, 335)            \
    X(kTablePackWriteRecords, 336)           \
    X(kTablePackWriteEnd, 337)               \
    X(kTablePackWriteCount, 338)             \
    X(kTablePackSync, 339)                   \
    X(kTablePackLock, 340)                   \
    X(kTablePackRename, 341)                 \
    X(kTablePackMode, 342)                   \
    X(kTableFieldName, 350)                  \
    /* Data4.cpp: the two-file switch */     \
    X(kTableOpenSettleSwitch, 205)           \
    X(kTableOpenFirstLock, 206)              \
    X(kTableReopenSettleSwitch, 244)         \
    X(kTableLockAllSettleSwitch, 255)        \
    X(kTableLockAllRelock, 256)              \
    X(kTablePackMemoIdentify, 360)           \
    X(kTablePackMemoCreate, 361)             \
    X(kTablePackMemoFinish, 362)             \
    X(kTablePackCommitSwitch, 363)           \
    X(kTablePackCompleteSwitch, 364)         \
    X(kTablePackMemoPointer, 365)            \
    X(kTablePackMemoCopyRead, 366)           \
    X(kTablePackMemoCopyWrite, 367)          \
    X(kTableMemoWasteSize, 368)              \
    X(kTablePackMemoMode, 369)               \
    /* Data4Api.cpp: null handles */         \
    X(kApiNewTable, 400)                     \
    X(kApiClose, 401)                        \
    X(kApiCloseUnknown, 402)                 \
    X(kApiField, 403)                        \
    X(kApiTop, 404)                          \
    X(kApiSkip, 405)                         \
    X(kApiRecNo, 406)                        \
    X(kApiRecCount, 407)                     \
    X(kApiRecWidth, 408)                     \
    X(kApiRefreshRecord, 409)                \
    X(kApiLock, 410)                         \
    X(kApiLockAll, 411)                      \
    X(kApiUnlock, 412)                       \
    X(kApiAppendStart, 413)                  \
    X(kApiBlank, 414)                        \
    X(kApiAppend, 415)                       \
    X(kApiDelete, 416)                       \
    X(kApiDeleted, 417)                      \
    X(kApiPack, 418)                         \
    X(kApiNumFields, 419)                    \
    X(kApiFieldJ, 420)                       \
    X(kApiDeferChanges, 440)                 \
    X(kApiCompactMemo, 441)                  \
    X(kApiNamedStamp, 442)                   \
    X(kApiOpenTryLock, 443)                  \
    /* Field4.cpp */                         \
    X(kFieldAssign, 500)                     \
    X(kFieldAssignLong, 501)                 \
    X(kFieldSetLen, 502)                     \
    X(kFieldLongNull, 510)                   \
    X(kFieldMemoStrNull, 511)                \
    /* File4.cpp */                          \
    X(kFileOpenNull, 600)                    \
    X(kFileOpen, 601)                        \
    X(kFileReadNull, 610)                    \
    X(kFileRead, 611)                        \
    X(kFileLengthNull, 620)                  \
    X(kFileLength, 621)                      \
    X(kFileWriteNull, 630)                   \
    X(kFileWrite, 631)                       \
    X(kFileCloseNull, 640)                   \
    X(kFileClose, 641)                       \
    /* Memo4.cpp */                          \
    X(kMemoOpen, 710)                        \
    X(kMemoOpenRead, 711)                    \
    X(kMemoOpenShort, 712)                   \
    X(kMemoOpenBlockSize, 713)               \
    X(kMemoCreate, 720)                      \
    X(kMemoCreateWrite, 721)                 \
    X(kMemoReadSize, 730)                    \
    X(kMemoReadBlockRange, 731)              \
    X(kMemoReadBlockHeader, 732)             \
    X(kMemoReadLength, 733)                  \
    X(kMemoReadText, 734)                    \
    X(kMemoWriteReadOnly, 740)               \
    X(kMemoWriteTooLong, 741)                \
    X(kMemoWriteLock, 742)                   \
    X(kMemoWriteReadNext, 743)               \
    X(kMemoWriteFull, 744)                   \
    X(kMemoWrite, 745)                       \
    X(kMemoWriteUnlock, 746)

namespace xb::loc {

// Each X(name, number) becomes an inline constexpr long in xb::loc. For example, X(kTableBlank,
// 300) gives xb::loc::kTableBlank == 300. Being inline, the constant may be defined in this header
// and included by several engine files without a clash. The macro is undefined again right after,
// so its name does not leak to includers.
#define XB_DECLARE_LOCATION(name, number) inline constexpr long name = number;
// Both the named constants and kAll are expanded from the same list. Adding one X entry therefore
// adds its constant and enters its number into the check below, with no second list to keep in
// step. kAll follows the order of the list, not numeric order: the two-file switch entries (205,
// 206, 244 ...) come after 350.
XB_ERROR_LOCATIONS(XB_DECLARE_LOCATION)
#undef XB_DECLARE_LOCATION

#define XB_LIST_LOCATION(name, number) number,
inline constexpr long kAll[] = {XB_ERROR_LOCATIONS(XB_LIST_LOCATION)};
#undef XB_LIST_LOCATION

// Compares every pair of entries during constant evaluation, which is n(n-1)/2 comparisons: 6 for
// n = 4, and a few thousand for a list of this size. A clash between any two numbers therefore
// shows up wherever the two sit in the list.
constexpr bool AllDistinct() {
    // Derived from the array's size, so n grows with the list and needs no count kept by hand.
    constexpr size_t n = sizeof kAll / sizeof kAll[0];
    for (size_t i = 0; i < n; ++i) {
        // Starting at i + 1 compares each pair once and never compares an entry with itself, which
        // would always be equal.
        for (size_t j = i + 1; j < n; ++j) {
            // Stops at the first clash. For example, if kTableOpenSettleSwitch were given 204, it
            // would match kTableOpenLayout here and the function would return false.
            if (kAll[i] == kAll[j])
                return false;
        }
    }
    // Reached only after every pair has been compared and none matched.
    return true;
}
// A clash fails the build of every file that includes this header, so two places in the engine can
// never ship with one number. Only distinctness is checked: the per-file ranges in the opening
// comment are not enforced. A number outside its file's range, or placed out of numeric order,
// still compiles.
static_assert(AllDistinct(), "two places in the engine share an error location");

}  // namespace xb::loc
