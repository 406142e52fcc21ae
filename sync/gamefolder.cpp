/*
 * Compares the torrent's paths with what stands on disk and removes entries of the wrong kind.
 * GameFolder::prepare() opens the save path, sorts the paths and hands them one by one to a Walk,
 * which keeps the parent folders of the last path open and works relative to their descriptors.
 * Walk::openFolder() clears the way for parent folders and Walk::file() for the last element; both
 * delete through Walk::remove(), which logs and counts. Outside Unix nothing is done and the count
 * is 0.
 */
#include "sync/gamefolder.h"

#include "app/logging.h"
#include <QDebug>
#include <QDir>
#include <QString>

#include <libtorrent/file_storage.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lt = libtorrent;

#ifdef Q_OS_UNIX
namespace {

// Splits at the first slash: "a/b/c" gives "a" and "b/c", while "a" gives "a" and an empty rest.
// Both parts are views into the caller's string, which must outlive them.
std::pair<std::string_view, std::string_view> firstElement(std::string_view path)
{
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos)
        return {path, std::string_view()};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The target libtorrent gives a link it makes: the release's target made
// relative to the link's own folder, as its storage does it.
std::string linkTarget(const lt::file_storage &files, lt::file_index_t index)
{
    const std::string link = files.file_path(index);
    const std::string full = files.symlink(index);
    const std::size_t slash = link.rfind('/');
    std::string_view base =
        slash == std::string::npos ? std::string_view() : std::string_view(link).substr(0, slash);
    std::string_view target(full);
    if (!target.empty() && target.back() == '/')
        target.remove_suffix(1);
    // Drops the leading folders both paths share. For a link Game/lib/a.so to Game/bin/b.so,
    // "Game" goes, which leaves the base "lib" and the target "bin/b.so", and the result is
    // "../bin/b.so".
    while (!base.empty()) {
        const auto [baseElement, baseRest] = firstElement(base);
        const auto [targetElement, targetRest] = firstElement(target);
        if (baseElement != targetElement)
            break;
        base = baseRest;
        target = targetRest;
    }
    std::string relative;
    if (!base.empty()) {
        // One step up for each element left in the base, which is one more than its slashes: "x/y"
        // has one slash and takes "../../".
        for (int steps = int(std::count(base.begin(), base.end(), '/')) + 1; steps > 0; --steps)
            relative += "../";
    }
    relative.append(target);
    return relative;
}

// Empty when the link cannot be read or is longer than any the release makes.
std::string readLink(int parent, const char *name)
{
    char buffer[4096];
    const ssize_t length = ::readlinkat(parent, name, buffer, sizeof buffer);
    // readlinkat() adds no NUL and cuts a long target without an error, so a full buffer has to
    // count as too long.
    if (length <= 0 || std::size_t(length) >= sizeof buffer)
        return std::string();
    return std::string(buffer, std::size_t(length));
}

QString shown(const std::string &path)
{
    return QDir::toNativeSeparators(QString::fromStdString(path));
}

// What the release has at a path, for the log line.
struct Wanted
{
    const char *kind; // "a file", "a folder", "a link"
    QString target;   // of a link
};

QDebug operator<<(QDebug line, const Wanted &wanted)
{
    line << ", the game has " << wanted.kind;
    // A null target means that no link is wanted, and the line then names the kind alone.
    if (!wanted.target.isNull())
        line << " to " << wanted.target;
    return line << " there";
}

// Carries the chain of open folders from one file to the next. It owns saveFd and closes it, hence
// no copies: two owners would close the same descriptors twice. The file storage is held by
// reference and must outlive the walk.
class Walk
{
public:
    Walk(const lt::file_storage &torrentFiles, const std::string &saveDirectory, int saveFd)
        : files(torrentFiles)
        , savePath(saveDirectory)
        , root(saveFd)
    {
        if (!savePath.empty() && savePath.back() != '/')
            savePath += '/';
    }

    ~Walk()
    {
        leave(0);
        ::close(root);
    }

    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    void file(lt::file_index_t index, const std::string &path);

    int removals = 0;

private:
    // Depth 0 is the save path, depth n the folder named by the first n elements. The result may
    // be -1, so callers test it before use.
    int folderAt(std::size_t depth) const { return depth == 0 ? root : folders[depth - 1]; }
    void leave(std::size_t depth);
    int openFolder(int parent, const std::string &name, const std::string &path);
    bool remove(int parent, const std::string &name, const std::string &path, bool folder,
                const char *what, const QString &target, const Wanted &wanted);

    const lt::file_storage &files;
    std::string savePath;
    int root;
    // The folders of the file walked last, from the top: their names and an
    // open descriptor each, or -1 where nothing usable is there (nothing
    // below needs a look then).
    std::vector<std::string> names;
    std::vector<int> folders;
};

// Shortens the chain to `depth` folders, deepest first. names and folders are popped together
// because they must stay equally long.
void Walk::leave(std::size_t depth)
{
    while (folders.size() > depth) {
        if (folders.back() >= 0)
            ::close(folders.back());
        folders.pop_back();
        names.pop_back();
    }
}

// Brings the open folders in line with the path, then judges its last element by kind alone: a
// regular file stays whatever its size or content.
void Walk::file(lt::file_index_t index, const std::string &path)
{
    std::vector<std::string> parts;
    for (std::string_view rest(path); !rest.empty();) {
        const auto [element, after] = firstElement(rest);
        // The torrent's paths are sanitised; anything else is not walked.
        if (element.empty() || element == "." || element == "..")
            return;
        parts.emplace_back(element);
        rest = after;
    }
    if (parts.empty())
        return;

    std::size_t common = 0;
    // After Game/data/a.bin, the path Game/data/b.bin shares two folders and opens none;
    // Game/lib/c shares one, so "data" is closed and "lib" opened. The last element is left out of
    // the comparison, as it is not a parent folder.
    while (common < names.size() && common + 1 < parts.size() && names[common] == parts[common])
        ++common;
    leave(common);
    std::string below = savePath;
    for (std::size_t depth = 0; depth + 1 < parts.size(); ++depth) {
        below += parts[depth];
        // Each new folder is opened relative to the one above it. A parent of -1 is passed down,
        // so nothing is looked at beneath it.
        if (depth >= common) {
            const int parent = folderAt(depth);
            names.push_back(parts[depth]);
            folders.push_back(parent < 0 ? -1 : openFolder(parent, parts[depth], below));
        }
        below += '/';
    }
    const int parent = folderAt(parts.size() - 1);
    if (parent < 0)
        return;

    const std::string &name = parts.back();
    const std::string full = below + name;
    struct stat facts
    {
    };
    // Looks at the entry itself; following a link here would report the kind of its target and
    // hide the link.
    if (::fstatat(parent, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0)
        return; // not there yet; any other failure libtorrent reports itself
    if (files.file_flags(index) & lt::file_storage::flag_symlink) {
        const std::string target = linkTarget(files, index);
        const Wanted wanted{"a link", QString::fromStdString(target)};
        if (S_ISLNK(facts.st_mode)) {
            const std::string old = readLink(parent, name.c_str());
            // A link that could not be read gives an empty string, which differs from any real
            // target, so it is removed as well.
            if (old != target)
                remove(parent, name, full, false, "the link", QString::fromStdString(old), wanted);
        } else {
            remove(parent, name, full, S_ISDIR(facts.st_mode),
                   S_ISDIR(facts.st_mode) ? "the empty folder" : "the file", QString(), wanted);
        }
        return;
    }
    if (S_ISREG(facts.st_mode))
        return;
    const Wanted wanted{"a file", QString()};
    if (S_ISLNK(facts.st_mode))
        remove(parent, name, full, false, "the link",
               QString::fromStdString(readLink(parent, name.c_str())), wanted);
    else if (S_ISDIR(facts.st_mode))
        remove(parent, name, full, true, "the empty folder", QString(), wanted);
    else
        // A pipe or a device: libtorrent's writes would block on it or go
        // anywhere but into the game.
        remove(parent, name, full, false, "the special file", QString(), wanted);
}

// Returns a descriptor the caller must close, or -1. It is -1 even after something in the way was
// removed, since the folder itself is not made here.
int Walk::openFolder(int parent, const std::string &name, const std::string &path)
{
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    // A link, even to a folder, fails as "not a directory"; nothing there yet
    // or refused: libtorrent makes it or reports it.
    if (errno != ENOTDIR && errno != ELOOP)
        return -1;
    struct stat facts
    {
    };
    // The entry may have changed since openat() failed; if it is a folder by now, it is left
    // alone.
    if (::fstatat(parent, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(facts.st_mode))
        return -1;
    const Wanted wanted{"a folder", QString()};
    if (S_ISLNK(facts.st_mode))
        remove(parent, name, path, false, "the link",
               QString::fromStdString(readLink(parent, name.c_str())), wanted);
    else
        remove(parent, name, path, false, "the file", QString(), wanted);
    return -1;
}

// AT_REMOVEDIR takes only an empty folder, so the system itself keeps one with content and no
// listing is needed first. True means the entry is gone.
bool Walk::remove(int parent, const std::string &name, const std::string &path, bool folder,
                  const char *what, const QString &target, const Wanted &wanted)
{
    if (::unlinkat(parent, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
        // Saved at once, because the logging calls below may change errno.
        const int error = errno;
        // POSIX allows either code for a folder that is not empty.
        if (folder && (error == ENOTEMPTY || error == EEXIST))
            qCWarning(lcSync).nospace() << "GameFolder::prepare() kept the folder " << shown(path)
                                        << wanted << ", but the folder is not empty";
        else
            qCCritical(lcSync) << "GameFolder::prepare() unable to remove" << shown(path)
                               << QString::fromLocal8Bit(std::strerror(error));
        return false;
    }
    ++removals;
    // Held in a variable so that the link's target can be added only where there is one; the
    // message goes out when `line` is destroyed.
    QDebug line = QMessageLogger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC)
                      .warning(lcSync)
                      .nospace();
    line << "GameFolder::prepare() removed " << what << ' ' << shown(path);
    if (!target.isNull())
        line << " to " << target;
    line << wanted;
    return true;
}

// '/' first: a folder's files come together, whatever their names.
bool componentOrder(const std::string &a, const std::string &b)
{
    // A slash maps to 0 and any other byte to 1 to 256, unsigned, so bytes above 127 sort last
    // even where char is signed. "a/z" thus comes before "a-b", although "-" is below "/" in
    // ASCII.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return (x == '/' ? 0 : int(static_cast<unsigned char>(x)) + 1) <
               (y == '/' ? 0 : int(static_cast<unsigned char>(y)) + 1);
    });
}

} // namespace
#endif

int GameFolder::prepare(const lt::file_storage &files, const std::string &savePath)
{
#ifdef Q_OS_UNIX
    // The data directory itself may be a link: opened as the player has it.
    const int root = ::open(savePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        // A save path that does not exist yet has nothing to clear and is no cause for a warning.
        if (errno != ENOENT)
            qCWarning(lcSync) << "GameFolder::prepare() unable to open" << shown(savePath)
                              << QString::fromLocal8Bit(std::strerror(errno));
        return 0;
    }

    std::vector<std::pair<std::string, lt::file_index_t>> paths;
    paths.reserve(std::size_t(files.num_files()));
    for (const lt::file_index_t index : files.file_range()) {
        // Pad files are left out, so nothing is removed on their account.
        if (!files.pad_file_at(index))
            paths.emplace_back(files.file_path(index), index);
    }
    std::sort(paths.begin(), paths.end(),
              [](const auto &a, const auto &b) { return componentOrder(a.first, b.first); });

    // From here the walk owns `root` and closes it when it goes out of scope.
    Walk walk(files, savePath, root);
    for (const auto &[path, index] : paths)
        walk.file(index, path);
    return walk.removals;
#else
    // Links and junctions elsewhere are left to libtorrent.
    Q_UNUSED(files);
    Q_UNUSED(savePath);
    return 0;
#endif
}
