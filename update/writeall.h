// Writing a whole buffer to a device that may take only part of it at a time.
#pragma once

#include <QtGlobal>

class QIODevice;

// True once all `size` bytes are written; false at the first write that takes
// none, with the device's errorString() saying why.
bool writeAll(QIODevice &device, const char *data, qint64 size);
