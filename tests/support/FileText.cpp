// The whole content of a file as the tests read it back.
#include "support/FileText.h"

#include <fstream>
#include <sstream>

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
