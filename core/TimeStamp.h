// The one form in which both programs write a local time into their logs: "10/09/12 14:03:07".
#pragma once

#include <ctime>
#include <string>

// Local time as month/day/two-digit year and 24-hour time, "MM/DD/YY HH:MM:SS", whatever the
// process's locale: built from the time's fields, never through the locale's date format. Empty
// when the time cannot be converted.
std::string FormatLocalTimeStamp(std::time_t t);
