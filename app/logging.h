// One logging category per subsystem, so that support can turn one part's
// debug lines on or off without the others, for example
//   QT_LOGGING_RULES="velto.*.debug=false;velto.sync.debug=true"
#pragma once

#include <QDebug>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcWindow)
Q_DECLARE_LOGGING_CATEGORY(lcUpdate)
Q_DECLARE_LOGGING_CATEGORY(lcSync)
Q_DECLARE_LOGGING_CATEGORY(lcSkin)
Q_DECLARE_LOGGING_CATEGORY(lcSettings)

namespace logging {
// Whether a category is one of the launcher's own, whose name is not part of
// the lines it writes.
bool isOwnCategory(const char *category);

// A critical line as a stream that can be handed on, which the qC* macros'
// statement form cannot be.
inline QDebug critical(QMessageLogger::CategoryFunction category)
{
    return QMessageLogger().critical(category);
}
} // namespace logging
