// The .reg text codec of the registry store's values files, apart from any file access: one
// value a line ("Name"=dword:..., ="text", =hex(<type>):..., @= for the unnamed value), every
// other line kept verbatim. The syntax is described with the store, in platform/Registry.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Registry.h"

// One line of a values file: a value, or any other line kept as it was read.
struct CRegLine {
    bool bValue = false;
    std::string strRaw;  // the line as read, for lines that are not values
    std::string strName;
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
};

struct CValuesFile {
    std::vector<CRegLine> lines;
    bool bCrLf = false;  // the file's lines end in CR LF, and are written back so
};

// Parses a values file's text; a second line for the same name (in any letter case) replaces the
// first one's value in place. Never fails: a line that is not a value line is kept as text.
CValuesFile ParseValuesFile(const std::string& text);
// The text of the file, each value in its canonical form and every other line as it was.
std::string FormatValuesFile(const CValuesFile& file);
// The value of that name (ASCII letter case ignored; "" is the unnamed value), or null.
CRegLine* FindValue(CValuesFile& file, const std::string& name);
// Removes the value of that name; false when there is none.
bool RemoveValue(CValuesFile& file, const std::string& name);
