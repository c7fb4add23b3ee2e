#pragma once

#include <string_view>

#include "util/error.h"

namespace vorn::validator {

// Checks the syntax of a cron expression: five fields (minute hour day-of-month month
// day-of-week), six (the same plus year) or seven (second first, year last), separated
// by blanks; or one of "@yearly", "@annually", "@monthly", "@weekly", "@daily",
// "@hourly". Each field is a ","-list of "*", "?", a value, a range "a-b", each
// optionally followed by "/step"; months and week days also by name (jan, monday, ...).
// Day of month also takes "L", "LW" and "15W"; day of week "5L" and "5#3".
util::Status CheckCronExpression(std::string_view expression);

}  // namespace vorn::validator
