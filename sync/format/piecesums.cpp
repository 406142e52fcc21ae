/*
 * Computes weak rolling hashes over piece data and converts a list of piece sums to bencoded bytes
 * and back. hashOf() gives the full 64-bit hash of a window and outFactor() the multiplier that
 * takes its oldest byte out again, both modulo 2^64 through unsigned wraparound. encode() and
 * read() must agree on four big-endian bytes a piece.
 */
#include "sync/format/piecesums.h"

#include "sync/format/torrentroot.h"

#include <QtEndian>

namespace piecesums {

std::uint64_t hashOf(const char *data, std::int64_t size)
{
    std::uint64_t hash = 0;
    for (std::int64_t i = 0; i < size; ++i)
        hash = hash * rollBase + static_cast<unsigned char>(data[i]);
    return hash;
}

std::uint64_t outFactor(std::int64_t window)
{
    // For a window of 6, n runs 5, 2, 1 and the set bits of 5 multiply in B and B^4, which makes
    // B^5; a window of 1 skips the loop and gives 1.
    std::uint64_t factor = 1;
    std::uint64_t power = rollBase;
    // Square and multiply: windows are megabytes long.
    for (std::int64_t n = window - 1; n > 0; n >>= 1) {
        if (n & 1)
            factor *= power;
        power *= power;
    }
    return factor;
}

QByteArray encode(const std::vector<std::uint32_t> &sums)
{
    QByteArray packed(qsizetype(sums.size() * 4), '\0');
    for (std::size_t i = 0; i < sums.size(); ++i)
        qToBigEndian(sums[i], packed.data() + i * 4);
    // Bencoded dictionaries hold their keys in sorted order, so "sums" has to stay before
    // "version".
    return "d4:sums" + QByteArray::number(packed.size()) + ':' + packed + "7:versioni" +
           QByteArray::number(version) + "ee";
}

QString read(const QByteArray &delta, int pieces, std::vector<std::uint32_t> *sums)
{
    sums->clear();
    TorrentRoot reuse;
    if (const QString why = readDictionaryEntry(delta, reuseKey, &reuse); !why.isEmpty())
        return why;
    if (reuse.entry == TorrentRoot::Entry::Absent)
        return QStringLiteral("no piece sums");
    if (reuse.entry != TorrentRoot::Entry::Dictionary)
        return QStringLiteral("piece sums of the wrong shape");
    if (reuse.integers.value("version", -1) != version)
        return QStringLiteral("piece sums of version %1").arg(reuse.integers.value("version", -1));
    const QByteArray packed = reuse.strings.value("sums");
    // The exact match keeps the loop below inside packed: 3 pieces need 12 bytes.
    if (pieces <= 0 || packed.size() != qsizetype(pieces) * 4)
        return QStringLiteral("%1 bytes of piece sums for %2 pieces")
            .arg(packed.size())
            .arg(pieces);
    sums->resize(std::size_t(pieces));
    for (int i = 0; i < pieces; ++i)
        (*sums)[std::size_t(i)] = qFromBigEndian<std::uint32_t>(packed.constData() + i * 4);
    return {};
}

} // namespace piecesums
