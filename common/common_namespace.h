#pragma once
// common's namespace, which the namespaces of the modules above it use; common itself builds
// on platform alone, whose names it qualifies.

namespace zelto::common {}
