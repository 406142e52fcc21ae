#include "sync/format/patchlist.h"

#include "sync/format/releasesignature.h"
#include "sync/format/torrentlimits.h"
#include "sync/format/torrentroot.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>

#include <cstring>
#include <iterator>
#include <vector>

namespace lt = libtorrent;

// "velto delta" -> "patches" is a list of dictionaries, one for each patch:
//   "base"        string, the base release's best info-hash in hex (40 digits)
//   "base index"  integer, the file's index in the base release's torrent
//   "base size"   integer, the file's size there
//   "file"        string, the file's path in this torrent ("linux/game.bin")
//   "result size" integer, the file's size in this release
//   "result"      string, 32 bytes: SHA-256 of the file in this release
//   "size"        integer, the patch's size
//   "sha256"      string, 32 bytes: SHA-256 of the patch
//   "url"         string, where it is served, relative to each web seed URL
// A patch is a zstd frame made with the base file as its reference prefix.
// "velto delta" -> "hops" lists entries of the same form, each with one key
// more:
//   "release"     string, the best info-hash in hex of the release whose file
//                 the result is
// Launchers that know only "patches" never look at "hops".
// Unknown keys are left for later versions; an entry that lacks one of these
// or holds a value out of range makes the whole list unusable.

namespace {

constexpr qint64 kMaxPatches = 100000;

QByteArray stringAt(const lt::bdecode_node &dict, const char *key)
{
    const lt::string_view value = dict.dict_find_string_value(key);
    return QByteArray(value.data(), static_cast<qsizetype>(value.size()));
}

bool isHex40(const QByteArray &text)
{
    if (text.size() != 40)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool isSafePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')))
        return false;
    for (const QString &part : path.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

QString readList(const QByteArray &torrent, const char *key, QList<FilePatch> *patches)
{
    patches->clear();
    TorrentRoot root;
    if (const QString reason = readTorrentRoot(torrent, release::deltaKey, &root);
        !reason.isEmpty())
        return reason;
    if (root.entry == TorrentRoot::Entry::Absent)
        return {};
    if (root.entry != TorrentRoot::Entry::Dictionary)
        return QStringLiteral("\"velto delta\" is not a dictionary");
    lt::error_code ec;
    const lt::bdecode_node delta = lt::bdecode(
        {root.entryBytes.constData(), static_cast<std::ptrdiff_t>(root.entryBytes.size())}, ec,
        nullptr, torrentDecodeDepth, torrentRootDecodeTokens);
    if (ec || delta.type() != lt::bdecode_node::dict_t)
        return QStringLiteral("\"velto delta\" is damaged");
    const bool hops = std::strcmp(key, kHopsKey) == 0;
    const lt::bdecode_node list = delta.dict_find(key);
    if (!list)
        return {};
    if (list.type() != lt::bdecode_node::list_t || list.list_size() > kMaxPatches)
        return QStringLiteral("\"%1\" is not a list").arg(QLatin1String(key));
    QList<FilePatch> out;
    for (int i = 0; i < list.list_size(); ++i) {
        const lt::bdecode_node item = list.list_at(i);
        const auto bad = [i](const char *what) {
            return QStringLiteral("patch %1: %2").arg(i).arg(QLatin1String(what));
        };
        if (item.type() != lt::bdecode_node::dict_t)
            return bad("not a dictionary");
        FilePatch patch;
        const QByteArray base = stringAt(item, "base");
        if (!isHex40(base))
            return bad("no base");
        patch.base = QString::fromLatin1(base);
        patch.baseIndex = static_cast<int>(item.dict_find_int_value("base index", -1));
        patch.baseSize = item.dict_find_int_value("base size", -1);
        patch.file = QString::fromUtf8(stringAt(item, "file"));
        patch.resultSize = item.dict_find_int_value("result size", -1);
        patch.resultSha256 = stringAt(item, "result");
        patch.size = item.dict_find_int_value("size", -1);
        patch.sha256 = stringAt(item, "sha256");
        patch.url = QString::fromUtf8(stringAt(item, "url"));
        if (patch.baseIndex < 0 || patch.baseSize < 0 || patch.resultSize < 0 || patch.size <= 0)
            return bad("a size or index out of range");
        if (!isSafePath(patch.file))
            return bad("no usable file path");
        if (patch.resultSha256.size() != 32 || patch.sha256.size() != 32)
            return bad("a digest of the wrong length");
        if (patch.url.isEmpty())
            return bad("no URL");
        if (hops) {
            const QByteArray release = stringAt(item, "release");
            if (!isHex40(release))
                return bad("no release");
            patch.release = QString::fromLatin1(release);
        }
        out.append(patch);
    }
    *patches = out;
    return {};
}

} // namespace

QString readPatchList(const QByteArray &torrent, QList<FilePatch> *patches)
{
    return readList(torrent, kPatchesKey, patches);
}

QString readPatchHops(const QByteArray &torrent, QList<FilePatch> *hops)
{
    return readList(torrent, kHopsKey, hops);
}

QByteArray encodePatchList(const QList<FilePatch> &patches)
{
    lt::entry::list_type list;
    for (const FilePatch &patch : patches) {
        lt::entry item(lt::entry::dictionary_t);
        item["base"] = patch.base.toStdString();
        item["base index"] = patch.baseIndex;
        item["base size"] = patch.baseSize;
        item["file"] = patch.file.toStdString();
        item["result size"] = patch.resultSize;
        item["result"] = patch.resultSha256.toStdString();
        item["size"] = patch.size;
        item["sha256"] = patch.sha256.toStdString();
        item["url"] = patch.url.toStdString();
        if (!patch.release.isEmpty())
            item["release"] = patch.release.toStdString();
        list.push_back(std::move(item));
    }
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), lt::entry(list));
    return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}
