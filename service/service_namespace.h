#pragma once
// The modules service builds on, as its namespace sees them: their names are used in service
// without qualification, and no other module's (scripts/module_deps.txt is the table).
#include "common/common_namespace.h"

namespace service {
using namespace zelto::common;
}  // namespace service
