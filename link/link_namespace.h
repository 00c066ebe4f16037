#pragma once
// The modules link builds on, as its namespace sees them: their names are used in link
// without qualification, and no other module's (scripts/module_deps.txt is the table).
#include "common/common_namespace.h"
#include "media/media_namespace.h"
#include "softdev/softdev_namespace.h"

namespace zelto::link {
using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;
}  // namespace zelto::link
