#pragma once
// The C runtime's local date and time strings (_strdate / _strtime).

namespace platform {

// "MM/DD/YY" and "HH:MM:SS", each zero-terminated in a buffer of at least 9 bytes.
void local_date_time(char* date, char* time_of_day);

}  // namespace platform
