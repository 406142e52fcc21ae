#include "sync/transfertext.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace {

// Below this a tenth still tells the player something; above it the tenth
// only flickers.
constexpr double decimalsBelow = 9.95;

QString number(double value, const QLocale &locale)
{
    if (value < decimalsBelow)
        return locale.toString(value, 'f', 1);
    return locale.toString(static_cast<qlonglong>(std::llround(value)));
}

} // namespace

QString readableSize(std::int64_t bytes, const QLocale &locale)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    constexpr int lastUnit = 4;
    if (bytes < 0)
        return locale.negativeSign() + readableSize(-bytes, locale);
    if (bytes < 1024)
        return locale.toString(static_cast<qlonglong>(bytes)) + QStringLiteral(" B");
    double value = static_cast<double>(bytes);
    int step = 0;
    while (value >= 1024 && step < lastUnit) {
        value /= 1024;
        ++step;
    }
    // 1023.7 KiB would read "1024 KiB".
    if (step < lastUnit && std::llround(value) >= 1024) {
        value /= 1024;
        ++step;
    }
    return number(value, locale) + QLatin1Char(' ') + QLatin1String(units[step]);
}

QString readableDuration(std::int64_t seconds, const QLocale &locale)
{
    const auto count = [&locale](std::int64_t n) {
        return locale.toString(static_cast<qlonglong>(n));
    };
    if (seconds < 60)
        return QCoreApplication::translate("TorrentClient", "%1 s")
            .arg(count(std::max<std::int64_t>(seconds, 0)));
    const std::int64_t minutes = (seconds + 30) / 60;
    if (minutes < 60)
        return QCoreApplication::translate("TorrentClient", "%1 min").arg(count(minutes));
    if (minutes % 60 == 0)
        return QCoreApplication::translate("TorrentClient", "%1 h").arg(count(minutes / 60));
    return QCoreApplication::translate("TorrentClient", "%1 h %2 min")
        .arg(count(minutes / 60), count(minutes % 60));
}

void RateWindow::add(std::int64_t nowMs, std::int64_t totalBytes)
{
    // A counter that went back belongs to a new session.
    if (!samples.empty() && (totalBytes < samples.back().second || nowMs < samples.back().first))
        samples.clear();
    samples.emplace_back(nowMs, totalBytes);
    // The oldest sample kept is the last one at or before the window's start,
    // so that the window spans all of it.
    while (samples.size() > 2 && samples[1].first <= nowMs - spanMs)
        samples.pop_front();
}

std::int64_t RateWindow::rate() const
{
    if (samples.size() < 2)
        return -1;
    const std::int64_t spanned = samples.back().first - samples.front().first;
    if (spanned < firstRateMs)
        return -1;
    return (samples.back().second - samples.front().second) * 1000 / spanned;
}
