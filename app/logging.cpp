/*
 * Defines the logging categories; their common "velto." prefix is what isOwnCategory() tests.
 */
#include "app/logging.h"

#include <cstring>

Q_LOGGING_CATEGORY(lcApp, "velto.app")
Q_LOGGING_CATEGORY(lcWindow, "velto.window")
Q_LOGGING_CATEGORY(lcUpdate, "velto.update")
Q_LOGGING_CATEGORY(lcSync, "velto.sync")
Q_LOGGING_CATEGORY(lcSkin, "velto.skin")
Q_LOGGING_CATEGORY(lcSettings, "velto.settings")

namespace logging {

bool isOwnCategory(const char *category)
{
    // Null is not own; the six characters include the dot, so plain "velto" does not match.
    return category && std::strncmp(category, "velto.", 6) == 0;
}

} // namespace logging
