// The output file: a node's display list written under the node's name in the
// current directory, so that no failure ever damages a file of that name.
//
// The words go to a new temporary file beside the target, which is renamed onto
// the name only once the write and the close both succeeded. A failed export
// therefore leaves an existing file as it was, and a symbolic link of that name
// is replaced rather than followed.
//
// An interrupt (SIGINT, SIGTERM, SIGHUP) while a temporary file exists removes
// it before the process ends by that signal. The signals are blocked while the
// file is made and recorded and while it is renamed or removed and forgotten,
// so the handler always knows whether a file of its own exists.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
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

void AddInterruptSignals(sigset_t* set) {
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
}

// The temporary file that exists right now, if any, for the interrupt handler.
static char gTemporaryName[64];
static volatile sig_atomic_t gTemporaryExists = 0;

static void OnInterrupt(int signal) {
    if (gTemporaryExists) unlink(gTemporaryName);
    // End by the same signal, so the caller sees the interrupt.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, nullptr);
    raise(signal);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    _exit(128 + signal); // not reached: the signal's default action ends the process
}

// Installed before the first temporary file is made; an interrupt that the
// process was started ignoring (nohup, a background job) stays ignored.
static void InstallInterruptHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    AddInterruptSignals(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

// Blocks the interrupts on this thread, the one that writes the files, until
// the object goes.
struct InterruptsBlocked {
    sigset_t previous;
    InterruptsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        AddInterruptSignals(&set);
        pthread_sigmask(SIG_BLOCK, &set, &previous);
    }
    ~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
};

static void RecordTemporaryFile(const std::string& name) {
    std::memcpy(gTemporaryName, name.c_str(), name.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    gTemporaryExists = 1;
}

static void ForgetTemporaryFile() { gTemporaryExists = 0; }

// Creates a new, hidden temporary file in the current directory and stores
// its name. The name's length does not depend on the target's, so a target
// name that the file system takes always gets a temporary file too.
static int CreateTemporaryFile(std::string* tempName) {
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // ".vexaloom-<pid>-<serial>.tmp", spelt out: snprintf costs more than
        // the whole export of a small mesh.
        char name[sizeof gTemporaryName];
        char* const end = name + sizeof name - 1;
        char* at = name;
        auto put = [&](const char* text) {
            const size_t length = std::min(std::strlen(text), size_t(end - at));
            std::memcpy(at, text, length);
            at += length;
        };
        put(".vexaloom-");
        at = std::to_chars(at, end, long(getpid())).ptr;
        put("-");
        at = std::to_chars(at, end, serial++).ptr;
        put(".tmp");
        *at = '\0';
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
    int fd;
    {
        InterruptsBlocked blocked;
        InstallInterruptHandlers();
        fd = CreateTemporaryFile(&tempName);
        if (fd >= 0) RecordTemporaryFile(tempName);
    }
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
    InterruptsBlocked blocked;
    if (!written || !closed) {
        unlink(tempName.c_str());
        ForgetTemporaryFile();
        return WriteResult::WriteFailed;
    }
    bool renamed = rename(tempName.c_str(), name) == 0;
    if (!renamed) unlink(tempName.c_str());
    ForgetTemporaryFile();
    return renamed ? WriteResult::Ok : WriteResult::CannotCreate;
}
