// The output file: a node's display list written under the node's name in the
// current directory, so that no failure ever damages a file of that name.
//
// The words go to a new temporary file beside the target, which is renamed onto
// the name only once the write and the close both succeeded. A failed export
// therefore leaves an existing file as it was, and a symbolic link of that name
// is replaced rather than followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "converter.h"

bool IsUsableFileName(const char* name) {
    if (!name || name[0] == '\0') return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    // Anything that would lead out of the current directory, on any system.
    return std::strpbrk(name, "/\\:") == nullptr;
}

// Creates a new, hidden temporary file in the current directory and stores
// its name. The name's length does not depend on the target's, so a target
// name that the file system takes always gets a temporary file too.
static int CreateTemporaryFile(std::string* tempName) {
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, ".vexaloom-%ld-%u.tmp", long(getpid()), serial++);
        // Mode 0666 less the umask, as a plain "wb" open gives.
        int fd = open(name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *tempName = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

static bool WriteAll(int fd, const unsigned char* bytes, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        bytes += written;
        size -= size_t(written);
    }
    return true;
}

WriteResult WriteWordsFile(const char* name, const uint32_t* words, size_t count) {
    if (!IsUsableFileName(name)) return WriteResult::CannotCreate;

    std::string tempName;
    int fd = CreateTemporaryFile(&tempName);
    if (fd < 0) return WriteResult::CannotCreate;

    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(words);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    std::vector<unsigned char> littleEndian(count * 4);
    for (size_t i = 0; i < count; ++i) {
        for (int b = 0; b < 4; ++b) littleEndian[4 * i + b] = static_cast<unsigned char>(words[i] >> (8 * b));
    }
    bytes = littleEndian.data();
#endif

    bool written = WriteAll(fd, bytes, count * 4);
    // A regular file being replaced keeps its permission bits (not the set-id
    // bits: the new file may have another owner).
    struct stat existing;
    if (written && lstat(name, &existing) == 0 && S_ISREG(existing.st_mode)) {
        written = fchmod(fd, existing.st_mode & 0777) == 0;
    }
    bool closed = close(fd) == 0;
    if (!written || !closed) {
        unlink(tempName.c_str());
        return WriteResult::WriteFailed;
    }
    if (rename(tempName.c_str(), name) != 0) {
        unlink(tempName.c_str());
        return WriteResult::CannotCreate;
    }
    return WriteResult::Ok;
}
