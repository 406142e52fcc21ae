// Sizes, rates and times as the player reads them in the status line: rounded
// to what a person takes in at a glance, in the locale's number format, with
// the binary units the launcher's texts have always used.
#pragma once

#include <QLocale>
#include <QString>

#include <cstdint>
#include <deque>
#include <utility>

// "512 B", "1.5 GiB", "12 MiB" (German: "1,5 GiB"): one decimal below ten of
// a unit, none above; a count that rounds up to 1024 of a unit is told in the
// next one.
QString readableSize(std::int64_t bytes, const QLocale &locale = QLocale());

// The time still to wait, coarser as it grows: "45 s", "12 min", "2 h 5 min".
QString readableDuration(std::int64_t seconds, const QLocale &locale = QLocale());

// The received-bytes counter over the last few seconds: the rate it gives
// moves with the download, not with each burst and pause of the swarm.
class RateWindow
{
public:
    static constexpr std::int64_t spanMs = 5000;
    // How much of the window must be seen before a rate is told at all.
    static constexpr std::int64_t firstRateMs = 2000;

    void add(std::int64_t nowMs, std::int64_t totalBytes);
    void clear() { samples.clear(); }
    // Bytes per second over the window; -1 until it has seen enough.
    std::int64_t rate() const;

private:
    std::deque<std::pair<std::int64_t, std::int64_t>> samples;
};
