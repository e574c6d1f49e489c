#include "service/version.h"

#ifndef TOLVANE_VERSION_TEXT
#define TOLVANE_VERSION_TEXT "0.0.0-dev"
#endif

namespace tolvane {
const char* const version = TOLVANE_VERSION_TEXT;
}
