// The whole content of a file as the tests read it back: logs, tables, keys and units.
#pragma once

#include <string>

// Every byte of the file; "" when it cannot be read.
std::string ReadFileText(const std::string& path);
