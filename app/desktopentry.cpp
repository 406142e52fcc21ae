#include "app/desktopentry.h"

#include "app/gameconfig.h"
#include "app/identity.h"
#include "app/launchercontext.h"
#include "app/logging.h"
#include "app/paths.h"
#include "app/platform.h"
#include "app/usersettings.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

const QLatin1String kProgram("velto-launcher");
// Menus look up a themed icon by size; one large one serves every size.
constexpr int kIconSize = 256;

// A path that an entry cannot carry: the format has no way to write a
// control character in an argument, and a name that is not UTF-8 would be
// read back as another path.
bool isWritablePath(const QString &path)
{
    if (!QDir::isAbsolutePath(path) || path.contains(QChar::ReplacementCharacter))
        return false;
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

// A value of type string: a backslash is the only character that needs
// escaping once control characters are ruled out.
QString escapedString(QString value)
{
    return value.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
}

// The executable as one quoted argument of Exec: inside the quotes ", `, $
// and \ take a backslash, % is doubled so it is no field code, and then the
// whole value is escaped as a string (so a backslash in the path becomes four).
QString execArgument(const QString &path)
{
    QString quoted(QLatin1Char('"'));
    for (const QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    return escapedString(quoted);
}

QByteArray pngBytes(const QImage &icon)
{
    QImage square = icon;
    if (icon.size() != QSize(kIconSize, kIconSize)) {
        // Kept whole and centred: the theme expects a square of this size.
        square = QImage(kIconSize, kIconSize, QImage::Format_ARGB32_Premultiplied);
        square.fill(Qt::transparent);
        const QImage scaled =
            icon.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QPainter painter(&square);
        painter.drawImage((kIconSize - scaled.width()) / 2, (kIconSize - scaled.height()) / 2,
                          scaled);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!square.save(&buffer, "PNG"))
        return QByteArray();
    return bytes;
}

// Whether the regular file at path (not a link) holds exactly these bytes.
bool holds(const QString &path, const QByteArray &bytes)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile() || info.size() != bytes.size())
        return false;
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll() == bytes;
}

// A new file beside the old one, renamed over it: the rename replaces a link
// at that name instead of writing to where it points.
bool replaceFile(const QString &path, const QByteArray &bytes, QString *error)
{
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("%1: cannot create the directory").arg(dir);
        return false;
    }
    QTemporaryFile temporary(dir + QStringLiteral("/.") + QFileInfo(path).fileName() +
                             QStringLiteral(".XXXXXX"));
    if (!temporary.open()) {
        *error = QStringLiteral("%1: %2").arg(dir, temporary.errorString());
        return false;
    }
    if (temporary.write(bytes) != bytes.size() || !temporary.flush() ||
        ::fsync(temporary.handle()) != 0) {
        *error = QStringLiteral("%1: %2").arg(temporary.fileName(), temporary.errorString());
        return false;
    }
    temporary.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                             QFile::ReadOther);
    if (::rename(QFile::encodeName(temporary.fileName()).constData(),
                 QFile::encodeName(path).constData()) != 0) {
        *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    temporary.setAutoRemove(false);
    return true;
}

bool removeFile(const QString &path, QString *error)
{
    // unlink() takes a link itself away, never what it points to.
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return true;
    *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

void print(std::FILE *stream, const QString &text)
{
    const QByteArray line =
        (kProgram + QStringLiteral(": ") + text + QLatin1Char('\n')).toLocal8Bit();
    std::fputs(line.constData(), stream);
    std::fflush(stream);
}

} // namespace

QByteArray desktopEntryText(const DesktopEntry &entry, QString *error)
{
    if (!isWritablePath(entry.executable)) {
        *error = QStringLiteral("the launcher's path %1 cannot be written into a desktop entry")
                     .arg(entry.executable);
        return QByteArray();
    }
    const QString dir = QFileInfo(entry.executable).absolutePath();
    // A name on one line: the format ends a value at a line break.
    const QString name = entry.name.simplified();
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Version=1.4\n");
    text += QStringLiteral("Name=%1\n").arg(escapedString(name));
    if (!entry.comment.simplified().isEmpty())
        text += QStringLiteral("Comment=%1\n").arg(escapedString(entry.comment.simplified()));
    text += QStringLiteral("Exec=%1\n").arg(execArgument(entry.executable));
    // A tree deleted without its entry drops out of the menu.
    text += QStringLiteral("TryExec=%1\n").arg(escapedString(entry.executable));
    text += QStringLiteral("Path=%1\n").arg(escapedString(dir));
    text += QStringLiteral("Icon=%1\n").arg(entry.id);
    text += QStringLiteral("Terminal=false\n"
                           "Categories=Game;\n"
                           "StartupNotify=true\n"
                           "StartupWMClass=velto-launcher\n");
    return text.toUtf8();
}

QString desktopDataHome()
{
    // Qt follows the XDG base directory rule: a relative XDG_DATA_HOME is ignored.
    return QDir::fromNativeSeparators(
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
}

QString desktopEntryFile(const QString &dataHome, const QString &id)
{
    return dataHome + QStringLiteral("/applications/") + id + QStringLiteral(".desktop");
}

QString desktopIconFile(const QString &dataHome, const QString &id)
{
    return dataHome + QStringLiteral("/icons/hicolor/%1x%1/apps/").arg(kIconSize) + id +
           QStringLiteral(".png");
}

DesktopEntryWrite writeDesktopEntry(const QString &dataHome, const DesktopEntry &entry,
                                    const QImage &icon, QString *error)
{
    if (dataHome.isEmpty()) {
        *error = QStringLiteral("no data directory (neither XDG_DATA_HOME nor HOME)");
        return DesktopEntryWrite::Failed;
    }
    const QByteArray text = desktopEntryText(entry, error);
    if (text.isEmpty())
        return DesktopEntryWrite::Failed;
    const QByteArray png = icon.isNull() ? QByteArray() : pngBytes(icon);
    if (png.isEmpty()) {
        *error = QStringLiteral("the launcher's icon cannot be read");
        return DesktopEntryWrite::Failed;
    }
    // The icon first: the entry never names an icon that is not there yet.
    const QString iconFile = desktopIconFile(dataHome, entry.id);
    const QString entryFile = desktopEntryFile(dataHome, entry.id);
    bool written = false;
    for (const auto &[path, bytes] : {std::pair(iconFile, png), std::pair(entryFile, text)}) {
        if (holds(path, bytes))
            continue;
        if (!replaceFile(path, bytes, error))
            return DesktopEntryWrite::Failed;
        written = true;
    }
    return written ? DesktopEntryWrite::Written : DesktopEntryWrite::Unchanged;
}

bool removeDesktopEntry(const QString &dataHome, const QString &id, QString *error)
{
    if (dataHome.isEmpty())
        return true;
    // The entry first: a menu never shows an entry whose icon is gone.
    return removeFile(desktopEntryFile(dataHome, id), error) &&
           removeFile(desktopIconFile(dataHome, id), error);
}

DesktopEntry launcherDesktopEntry(const QString &gameName)
{
    DesktopEntry entry;
    entry.id = identity::desktopFileId();
    entry.name = gameName.isEmpty() ? identity::windowTitle() : gameName;
    entry.comment = identity::desktopComment();
    // The executable's real path, links resolved: where the tree actually is.
    entry.executable = QCoreApplication::applicationFilePath();
    return entry;
}

QImage launcherIcon()
{
    return QImage(QStringLiteral(":/icons/launcher.png"));
}

void keepDesktopEntry(const LauncherContext &context)
{
    if (!UserSettings::desktopEntry.value(context.userSettings())) {
        qCDebug(lcApp) << "keepDesktopEntry() the player removed the desktop entry";
        return;
    }
    const QString dataHome = desktopDataHome();
    const DesktopEntry entry = launcherDesktopEntry(context.game.name);
    QString error;
    switch (writeDesktopEntry(dataHome, entry, launcherIcon(), &error)) {
    case DesktopEntryWrite::Unchanged:
        break;
    case DesktopEntryWrite::Written:
        qCDebug(lcApp) << "keepDesktopEntry() wrote" << desktopEntryFile(dataHome, entry.id)
                       << "for" << entry.executable;
        break;
    case DesktopEntryWrite::Failed:
        qCWarning(lcApp) << "keepDesktopEntry() unable to write the desktop entry" << error;
        break;
    }
}

int answerDesktopEntryCommand(bool install)
{
    const LauncherPaths paths =
        composeLauncherPaths(QCoreApplication::applicationDirPath(), QString());
    QString unusable;
    GameConfig config;
    if (!QFileInfo(paths.game_config_file).isReadable()) {
        unusable = QStringLiteral("unable to open configuration %1").arg(paths.game_config_file);
    } else {
        GameConfigProblem problem;
        config = GameConfig::read(paths.game_config_file, &problem);
        if (!problem.isEmpty())
            unusable = QStringLiteral("invalid configuration %1: %2")
                           .arg(paths.game_config_file, problem.logText());
    }

    const QString dataHome = desktopDataHome();
    const QString entryFile = desktopEntryFile(dataHome, identity::desktopFileId());
    QString error;
    if (install) {
        // The entry carries the game's name, and the launcher it names would
        // refuse to start: nothing is written.
        if (!unusable.isEmpty()) {
            print(stderr, unusable);
            return 1;
        }
        const DesktopEntryWrite result =
            writeDesktopEntry(dataHome, launcherDesktopEntry(config.name), launcherIcon(), &error);
        if (result == DesktopEntryWrite::Failed) {
            print(stderr, QStringLiteral("unable to write the desktop entry: %1").arg(error));
            return 1;
        }
        print(stdout, (result == DesktopEntryWrite::Written
                           ? QStringLiteral("desktop entry written: %1")
                           : QStringLiteral("desktop entry up to date: %1"))
                          .arg(entryFile));
    } else {
        // Removed even when game.cfg is unusable: an uninstall may come after it.
        if (!removeDesktopEntry(dataHome, identity::desktopFileId(), &error)) {
            print(stderr, QStringLiteral("unable to remove the desktop entry: %1").arg(error));
            return 1;
        }
        print(stdout, QStringLiteral("desktop entry removed: %1").arg(entryFile));
        // A launcher that cannot read game.cfg does not start, so it cannot
        // bring the entry back either; its settings store is not known.
        if (!unusable.isEmpty())
            return 0;
    }

    // Remembered, so that a start after the removal does not bring it back.
    QCoreApplication::setOrganizationName(identity::organisation());
    QCoreApplication::setOrganizationDomain(identity::organisationDomain());
    QCoreApplication::setApplicationName(config.name);
    QSettings store;
    const QString reason = unreadableReason(store.fileName());
    if (reason.isEmpty()) {
        UserSettings::desktopEntry.setValue(store, install);
        store.sync();
    }
    if (!reason.isEmpty() || store.status() != QSettings::NoError) {
        print(stderr, QStringLiteral("unable to note the choice in %1%2")
                          .arg(store.fileName(),
                               reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
        return 1;
    }
    return 0;
}
