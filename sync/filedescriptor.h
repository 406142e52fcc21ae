// A POSIX file descriptor that is closed when its owner goes, for the code
// that opens game files itself (to refuse links at every level, to read in
// large blocks, to fsync) rather than through QFile.
#pragma once

#include <unistd.h>

class FileDescriptor
{
public:
    explicit FileDescriptor(int value = -1)
        : fd(value)
    {
    }
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return fd; }
    int release()
    {
        const int was = fd;
        fd = -1;
        return was;
    }
    void reset(int value = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = value;
    }
    // For a file just written: a failed close can be the first word of a
    // failed write.
    bool close()
    {
        const int was = release();
        return was < 0 || ::close(was) == 0;
    }

private:
    int fd;
};
