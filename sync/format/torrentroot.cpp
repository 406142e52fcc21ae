/*
 * Decodes a torrent's root dictionary and copies out the raw "info" bytes and one entry named by
 * the caller. The result is reset first, and "info" is read before the entry, so a missing or
 * misshapen entry still counts as success, told apart by root->entry.
 */
#include "sync/format/torrentroot.h"

#include "sync/format/torrentlimits.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/error_code.hpp>

namespace {
// Copies the bytes, since libtorrent's spans point into the decoded buffer and the result may
// outlive it.
QByteArray bytesOf(lt::span<char const> span)
{
    return QByteArray(span.data(), static_cast<qsizetype>(span.size()));
}

QByteArray bytesOf(lt::string_view text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}
} // namespace

QString readTorrentRoot(const QByteArray &bytes, const char *entryKey, TorrentRoot *root)
{
    *root = TorrentRoot();
    lt::error_code ec;
    int errorPos = 0;
    const lt::bdecode_node node =
        lt::bdecode({bytes.constData(), static_cast<std::ptrdiff_t>(bytes.size())}, ec, &errorPos,
                    torrentDecodeDepth, torrentRootDecodeTokens);
    if (ec)
        return QStringLiteral("not bencoded (%1 at byte %2)")
            .arg(QString::fromStdString(ec.message()))
            .arg(errorPos);
    if (node.type() != lt::bdecode_node::dict_t)
        return QStringLiteral("not a dictionary");
    const lt::bdecode_node info = node.dict_find_dict("info");
    if (!info)
        return QStringLiteral("no info dictionary");
    // The section is taken as it stands, not encoded again: one changed byte would give another
    // info-hash.
    root->info = bytesOf(info.data_section());

    const lt::bdecode_node entry = node.dict_find(entryKey);
    if (!entry)
        return {};
    if (entry.type() != lt::bdecode_node::dict_t) {
        root->entry = TorrentRoot::Entry::NotADictionary;
        return {};
    }
    root->entry = TorrentRoot::Entry::Dictionary;
    root->entryBytes = bytesOf(entry.data_section());
    for (int i = 0; i < entry.dict_size(); ++i) {
        const auto [key, value] = entry.dict_at(i);
        const QByteArray name = bytesOf(key);
        // Lists and nested dictionaries are passed over without an error; they remain visible only
        // in entryBytes.
        if (value.type() == lt::bdecode_node::string_t)
            root->strings.insert(name, bytesOf(value.string_value()));
        else if (value.type() == lt::bdecode_node::int_t)
            root->integers.insert(name, value.int_value());
    }
    return {};
}
