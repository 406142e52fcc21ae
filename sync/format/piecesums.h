// The hints that let a launcher find the pieces of a new release in the data
// of an older one: a weak sum of every piece, which can be rolled over a file
// one byte at a time, so that a piece that moved is found at any offset by
// hashing only where its sum matches.
//
// They sit in "velto delta" (format/releasesignature.h) under "reuse":
//
//   "reuse" => d "sums"    <4 bytes per piece, in piece order>
//                "version" i1e
//              e
//
// A piece's sum is taken over its bytes as the files hold them, without the
// padding that aligns files to pieces: the whole piece length for a piece
// inside a file, fewer bytes for the last piece of a file. Each sum is the
// high half of a polynomial hash modulo 2^64, big-endian:
//   h = b[0] * B^(n-1) + b[1] * B^(n-2) + ... + b[n-1]     B = rollBase
// which rolls by one byte as h' = (h - out * B^(n-1)) * B + in.
// The sums cost 4 bytes a piece of 16 KiB or more: under 0.03 % of the data,
// and a thirteenth of the 52 bytes that the piece's two hashes take in the
// torrent file.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace piecesums {

inline constexpr char reuseKey[] = "reuse";
inline constexpr int version = 1;
inline constexpr std::uint64_t rollBase = 0x100000001b3ULL;

inline std::uint32_t sumOf(std::uint64_t hash)
{
    return std::uint32_t(hash >> 32);
}

std::uint64_t hashOf(const char *data, std::int64_t size);

// B^(n-1) modulo 2^64: what leaves the window of n bytes with its oldest byte.
std::uint64_t outFactor(std::int64_t window);

// The bencoded "reuse" dictionary for the sums given.
QByteArray encode(const std::vector<std::uint32_t> &sums);

// Reads the sums from the bencoded "velto delta"; empty, or why they cannot be
// used (absent, of another version, not one per piece).
QString read(const QByteArray &delta, int pieces, std::vector<std::uint32_t> *sums);

} // namespace piecesums
