#pragma once
// The modules media builds on, as its namespace sees them: their names are used in media
// without qualification, and no other module's (scripts/module_deps.txt is the table).
#include "common/common_namespace.h"
#include "softdev/softdev_namespace.h"

namespace zelto::media {
using namespace zelto::common;
using namespace zelto::softdev;
}  // namespace zelto::media
