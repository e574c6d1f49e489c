// The version text fixed when the executable is built.
#pragma once

namespace tolvane {
extern const char* const version;
}
