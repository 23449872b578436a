// The remembered record numbers of the user table and the file identity that keeps them valid.
#include "server/data/CRecordNumbers.h"

#include <sys/stat.h>

#include "server/data/BoardText.h"

// A path that stat cannot see gives false and leaves stamp as it was.
bool CRecordNumbers::StampOf(const std::string& strPath, FileStamp4& stamp) {
    struct stat st {};
    if (stat(strPath.c_str(), &st) != 0) {
        return false;
    }
    stamp = FileStamp4::Of(st);
    return true;
}

// A file that cannot be looked at counts as changed, so every number goes, as for a different
// stamp.
void CRecordNumbers::CheckFile(const std::string& strPath) {
    FileStamp4 now;
    if (!StampOf(strPath, now)) {
        Forget();
        return;
    }
    CheckStamp(now);
}

// With nothing noted, any stamp counts as changed: after a Forget, numbers stay only once a
// NoteFile or NoteStamp has run.
bool CRecordNumbers::CheckStamp(const FileStamp4& now) {
    if (!m_bNoted || !(now == m_noted)) {
        Forget();
        return false;
    }
    return true;
}

// On failure the map is emptied and m_bNoted is false, so the next check also drops whatever is
// remembered in between.
void CRecordNumbers::NoteFile(const std::string& strPath) {
    m_bNoted = StampOf(strPath, m_noted);
    if (!m_bNoted) {
        m_numbers.clear();
    }
}

void CRecordNumbers::NoteStamp(const FileStamp4& left) {
    m_noted = left;
    m_bNoted = true;
}

// Three cases: a successful close with its stamp notes that stamp, success without one stats the
// file by name, and a failure drops everything.
void CRecordNumbers::Left(bool bOk, const std::string& strPath, const FileStamp4* pLeft) {
    if (bOk && pLeft != nullptr) {
        NoteStamp(*pLeft);
    } else if (bOk) {
        NoteFile(strPath);
    } else {
        Forget();
    }
}

void CRecordNumbers::Forget() {
    m_numbers.clear();
    m_bNoted = false;
}

long CRecordNumbers::Find(const std::string& strEmail) const {
    const auto found = m_numbers.find(strEmail);
    return found != m_numbers.end() ? found->second.nRecNo : 0;
}

long CRecordNumbers::FindSole(const std::string& strEmail) const {
    const auto found = m_numbers.find(strEmail);
    return found != m_numbers.end() && found->second.bSole ? found->second.nRecNo : 0;
}

// A new entry starts with bSole false and stays so; a sole entry stays sole only for the same
// number, e.g. sole at 7, then Remember(7) keeps it sole and Remember(9) clears it.
void CRecordNumbers::Remember(const std::string& strEmail, long nRecNo) {
    if (strEmail.empty()) {
        return;
    }
    Entry& entry = m_numbers[strEmail];
    entry.bSole = entry.bSole && entry.nRecNo == nRecNo;
    entry.nRecNo = nRecNo;
}

// try_emplace keeps the first record's number: records 3 and 8 holding one e-mail leave 3, no
// longer sole.
void CRecordNumbers::Seen(const std::string& strEmail, long nRecNo) {
    if (strEmail.empty()) {
        return;
    }
    const auto [it, bNew] = m_numbers.try_emplace(strEmail, Entry{nRecNo, true});
    if (!bNew) {
        it->second.bSole = false;
    }
}

// Overwrites any entry, whatever it held.
void CRecordNumbers::RememberSole(const std::string& strEmail, long nRecNo) {
    if (!strEmail.empty()) {
        m_numbers[strEmail] = Entry{nRecNo, true};
    }
}
