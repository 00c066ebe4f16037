#pragma once
// The modules shell builds on, as its namespace sees them: their names are used in shell
// without qualification, and no other module's (scripts/module_deps.txt is the table).
#include "common/common_namespace.h"
#include "link/link_namespace.h"
#include "media/media_namespace.h"
#include "softdev/softdev_namespace.h"

namespace zelto::shell {
using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;
using namespace zelto::link;
}  // namespace zelto::shell
