/*
 * Reads the game's settings from an INI store into one GameConfig value and judges whether they
 * can be used. The value is filled in completely first and check() then runs over it, so a problem
 * is handed back beside the configuration, not in its place. The caller can turn that problem into
 * words for the log or, translated, for the player.
 */
#include "app/gameconfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

namespace {

const QString channelKey = QStringLiteral("global/channel");
const QString executableKey = QStringLiteral("global/executable");
const QString nameKey = QStringLiteral("global/name");

// Returns the first problem found, so several faults come to light one at a time: a missing
// channel hides a bad name. An empty name passes.
GameConfigProblem check(const GameConfig &config)
{
    using Kind = GameConfigProblem::Kind;
    if (config.channel.isEmpty())
        return {Kind::Missing, channelKey, QString()};
    if (config.executable.isEmpty())
        return {Kind::Missing, executableKey, QString()};
    // The name becomes a directory of the launcher's data and of the user
    // settings: it must stay one directory.
    const QString &name = config.name;
    if (name.contains(QLatin1Char('/')) || name == QLatin1String("..") ||
        name == QLatin1String("."))
        return {Kind::NotPlainName, nameKey, name};
    // The program is the game data directory followed by this, and it is made
    // executable before it runs.
    const QString &executable = config.executable;
    // Cleaning resolves inner steps before the test: bin/../../game becomes ../game and is
    // refused, while bin/../game becomes game and passes. The tested prefix includes the slash, so
    // a directory named ..data is still allowed. The cleaned form serves only this test; the
    // configuration keeps the path as written.
    const QString cleaned = QDir::cleanPath(executable);
    if (QDir::isAbsolutePath(executable) || cleaned == QLatin1String(".") ||
        cleaned == QLatin1String("..") || cleaned.startsWith(QLatin1String("../")))
        return {Kind::OutsideGameData, executableKey, executable};
    return {};
}

GameConfig::UploadWhilePlaying readUploadWhilePlaying(const QVariant &limit)
{
    using Kind = GameConfig::UploadWhilePlaying::Kind;
    GameConfig::UploadWhilePlaying value;
    // An absent key gives an invalid variant and stays Absent. A key written with no value does
    // exist, so it fails the number check below and becomes Invalid.
    if (!limit.isValid())
        return value;
    value.written = limit.toString();
    bool ok = false;
    const int kib = limit.toInt(&ok);
    if (!ok || kib < 0) {
        value.kind = Kind::Invalid;
        return value;
    }
    value.kind = Kind::Limit;
    value.kib = kib;
    return value;
}

} // namespace

QString GameConfigProblem::logText() const
{
    switch (kind) {
    case Kind::None:
        break;
    case Kind::Missing:
        return QStringLiteral("%1 is missing").arg(key);
    case Kind::NotPlainName:
        return QStringLiteral("%1 \"%2\" is not a plain name").arg(key, value);
    case Kind::OutsideGameData:
        return QStringLiteral("%1 \"%2\" is not a file inside the game data directory")
            .arg(key, value);
    }
    return QString();
}

// The texts stay literals inside translate() so that Qt's lupdate can collect them.
QString GameConfigProblem::playerText() const
{
    switch (kind) {
    case Kind::None:
        break;
    case Kind::Missing:
        return QCoreApplication::translate("MainWindow", "The key %1 is missing.").arg(key);
    case Kind::NotPlainName:
        return QCoreApplication::translate("MainWindow",
                                           "The key %1 must be a name without \"/\" or \"..\".")
            .arg(key);
    case Kind::OutsideGameData:
        return QCoreApplication::translate(
                   "MainWindow", "The key %1 must name a file inside the game data directory.")
            .arg(key);
    }
    return QString();
}

// problem must not be null: it is overwritten on every read, also when nothing is wrong.
GameConfig GameConfig::read(const QSettings &store, GameConfigProblem *problem)
{
    const auto value = [&store](const char *key) { return store.value(QLatin1String(key)); };

    GameConfig config;
    config.name = value("global/name").toString();
    config.channel = value("global/channel").toString();
    config.executable = value("global/executable").toString();
    config.args = value("global/args").toStringList();
    config.playOnError = value("global/play_on_error").toBool();
    const QString fullCheck = value("global/full_check").toString().trimmed().toLower();
    config.fullCheck = fullCheck == QLatin1String("yes") || fullCheck == QLatin1String("true") ||
                       fullCheck == QLatin1String("1");
    config.uploadWhilePlaying = readUploadWhilePlaying(value("global/upload_while_playing"));
    for (const QString &key : value("global/publisher_key").toStringList()) {
        if (!key.trimmed().isEmpty())
            config.publisherKeys.append(key.trimmed());
    }
    // A value with a comma reads as a list; kept as written, and refused.
    const QVariant gameId = value("global/game_id");
    config.gameId = gameId.typeId() == QMetaType::QStringList
                        ? gameId.toStringList().join(QStringLiteral(", "))
                        : gameId.toString();

    config.hasGui = store.childGroups().contains(QStringLiteral("gui"));
    QVariantMap gui;
    const QString prefix = QStringLiteral("gui/");
    // allKeys() gives full names, so gui/width is stored as width, without its group.
    for (const QString &key : store.allKeys()) {
        if (key.startsWith(prefix))
            gui.insert(key.mid(prefix.size()), store.value(key));
    }
    config.gui = GameConfigGui(std::move(gui));

    *problem = check(config);
    return config;
}

GameConfig GameConfig::read(const QString &file, GameConfigProblem *problem)
{
    // A file that does not exist reads as an empty store and comes out as a missing
    // global/channel; answerDesktopEntryCommand() tests readability first to report that case
    // apart.
    const QSettings store(file, QSettings::IniFormat);
    return read(store, problem);
}
