// The game's configuration, game.cfg beside the launcher, read once at
// start-up into one value: every key the launcher uses, each with its default
// and its check in one place, so that no reader repeats a lookup or a default.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

class QSettings;

// What keeps game.cfg from being used as it stands: a key the launcher cannot
// do without, or a path that would leave its folder. Empty when none.
struct GameConfigProblem
{
    enum class Kind { None, Missing, NotPlainName, OutsideGameData };
    Kind kind = Kind::None;
    QString key;
    QString value;

    bool isEmpty() const { return kind == Kind::None; }
    // For the log line (plain) and for the player (translated).
    QString logText() const;
    QString playerText() const;
};

// The skin's keys, the "gui" group, as the store read them: the skin has many
// and reads each with its own conversion.
class GameConfigGui
{
public:
    GameConfigGui() = default;
    explicit GameConfigGui(QVariantMap keys)
        : values(std::move(keys))
    {
    }

    // The geometry and image keys read without a default: a skin that leaves
    // one out gets 0 or an empty name, never a value the launcher made up.
    int integer(const QString &key) const { return values.value(key).toInt(); }
    QString text(const QString &key) const { return values.value(key).toString(); }
    QStringList list(const QString &key) const { return values.value(key).toStringList(); }
    // For the keys that do have a default, declared where they are read.
    bool contains(const QString &key) const { return values.contains(key); }

private:
    QVariantMap values;
};

struct GameConfig
{
    // What "global/upload_while_playing" asks for while the game runs.
    struct UploadWhilePlaying
    {
        enum class Kind { Absent, Invalid, Limit };
        Kind kind = Kind::Absent;
        // KiB/s; 0 pauses seeding.
        int kib = 0;
        // As written, for the warning that it is ignored.
        QString written;
    };

    // "global/name": a directory of the launcher's data and of the user
    // settings; may be empty.
    QString name;
    // "global/channel": the update channel's address; required.
    QString channel;
    // "global/executable": the game program below the game data directory;
    // required.
    QString executable;
    // "global/args"
    QStringList args;
    // "global/play_on_error": start with the torrent file at hand when the
    // update server cannot be asked.
    bool playOnError = false;
    // "global/full_check": check every file on every start, never trusting
    // the record of what was verified.
    bool fullCheck = false;
    UploadWhilePlaying uploadWhilePlaying;
    // "global/publisher_key", trimmed, empty ones dropped; none means releases
    // are not verified.
    QStringList publisherKeys;
    // "global/game_id" as written (a list joined by ", "); the release gate
    // judges it, only when publisher keys are configured.
    QString gameId;
    // Whether game.cfg has a "gui" group at all: without one the window keeps
    // the form's own look.
    bool hasGui = false;
    GameConfigGui gui;

    // The configuration the store holds; *problem says why it cannot be used,
    // and is empty when it can.
    static GameConfig read(const QSettings &store, GameConfigProblem *problem);
    static GameConfig read(const QString &file, GameConfigProblem *problem);
};
