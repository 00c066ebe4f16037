#pragma once
// The modules softdev builds on, as its namespace sees them: their names are used in softdev
// without qualification, and no other module's (scripts/module_deps.txt is the table).
#include "common/common_namespace.h"

namespace zelto::softdev {
using namespace zelto::common;
}  // namespace zelto::softdev
