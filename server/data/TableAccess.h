// Whether the board's table files are safe to serve from: only their owner may write them.
#pragma once

#include <string>
#include <vector>

// The first of `paths` that exists and that its group or others may write; "" when none does.
// A missing file is not one (the server creates or reports it on its own way).
std::string FirstWritableByOthers(const std::vector<std::string>& paths);
