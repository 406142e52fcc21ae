#include "update/writeall.h"

#include <QIODevice>

bool writeAll(QIODevice &device, const char *data, qint64 size)
{
    // A partial write reports no error; writing the rest once more is what
    // brings out the real cause (no space, file too large).
    qint64 done = 0;
    while (done < size) {
        const qint64 n = device.write(data + done, size - done);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}
