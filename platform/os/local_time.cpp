/*
 * Formats the current local time into two caller buffers of 9 bytes each: date, then time of day.
 */
#include "platform/os/local_time.h"

#include <ctime>

namespace platform {

void local_date_time(char* date, char* time_of_day) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(date, 9, "%m/%d/%y", &local);
  std::strftime(time_of_day, 9, "%H:%M:%S", &local);
}

}  // namespace platform
