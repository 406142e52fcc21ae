// Helpers shared by the tests.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtMessageHandler>

class QTemporaryDir;

namespace testsupport {

// Skips the calling test (returns false) unless it runs in a private network
// namespace whose only interface is loopback: a real BitTorrent session starts
// DHT, local discovery and port mapping, whose packets must stay on the machine.
bool inPrivateNetworkNamespace();

// Installs the context of a sandbox (launcherContext() from then on):
// <root>/bin is the executable directory, <root>/game_config the
// configuration, <root>/data the launcher data directory, and the user
// settings store the application's names scope now. Writes and reads game.cfg
// from the given text when it is not null; otherwise the game configuration in
// use stays.
void setUpPaths(const QString &root, const QByteArray &gameCfg = QByteArray());

// Points this process's user settings at <base>/settings, names the
// application and installs the paths of a sandbox at <base>/root.
void setUpSandbox(const QString &base, const QString &applicationName,
                  const QByteArray &gameCfg = QByteArray());

// Gives the process a private HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_RUNTIME_DIR and TMPDIR (for the single-instance lock) below a temporary
// directory that lives until the process ends, and sets the organisation and
// application names. Call it before the first QSettings is made.
QString isolateUserEnvironment(const QString &applicationName = QStringLiteral("Test Game"));

// The bytes of the file at path; empty when it cannot be read.
QByteArray readFile(const QString &path);

// The bytes of the file at path, or "<unreadable>" when it cannot be read: for
// comparisons in which a missing file must not pass for an empty one.
QByteArray readFileOrMarker(const QString &path);

// Collects log lines while alive; each line as "<level>: <text>" with level
// one of debug, info, warning, critical.
class LogCapture
{
    Q_DISABLE_COPY_MOVE(LogCapture)

public:
    LogCapture();
    ~LogCapture();

    QStringList lines() const;
    QStringList lines(const QString &level) const;
    bool contains(const QString &text) const;
    void clear();

private:
    QtMessageHandler previous = nullptr;
};

} // namespace testsupport

#define VELTO_REQUIRE_NETNS()                                                                      \
    do {                                                                                           \
        if (!testsupport::inPrivateNetworkNamespace())                                             \
            QSKIP("needs a private network namespace with loopback only (run scripts/test)");      \
    } while (false)
