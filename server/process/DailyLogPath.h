// The name of the daily request log of a given moment, shared by its writer and the maintenance
// that removes old ones.
#pragma once

#include <ctime>
#include <string>

// "<folder>/logs/pr_MMDDYYYY.log" for the local date of t; empty when t has no local date.
std::string FormatDailyLogPath(const std::string& strAppFolder, std::time_t t);
