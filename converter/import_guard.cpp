// The import guard: a model reader that crashes ends the run as a failed
// import, with its message, instead of by the signal.
//
// The readers (Assimp's above all) crash on some damaged files, before any
// output file exists. While the guard is armed, a fatal signal ends the process
// at once: the handler only writes the texts made when the guard was armed and
// calls _exit, all async-signal-safe. It runs on an alternate stack of the
// importing thread, so a reader that overflows its stack is caught too.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "converter.h"

static const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kFatalSignalCount = int(sizeof kFatalSignals / sizeof kFatalSignals[0]);

static const char* SignalDescription(int signal) {
    switch (signal) {
    case SIGSEGV: return "the reader crashed (SIGSEGV: an invalid memory access or a stack overflow)";
    case SIGBUS: return "the reader crashed (SIGBUS: an invalid memory access)";
    case SIGFPE: return "the reader crashed (SIGFPE: an arithmetic fault)";
    case SIGILL: return "the reader crashed (SIGILL: an illegal instruction)";
    default: return "the reader aborted (SIGABRT)";
    }
}

// Everything the handler reads, made before the handlers are installed.
static struct {
    std::string errorLines[kFatalSignalCount];
    struct sigaction previous[kFatalSignalCount];
    stack_t previousStack;
    bool armed = false;
} gGuard;

// Enough for the handler's few calls whatever the processor's signal frame.
alignas(64) static unsigned char gAlternateStack[1 << 17];

static void WriteText(int fd, const char* text, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, text, size);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) continue;
            return;
        }
        text += written;
        size -= size_t(written);
    }
}

static void OnFatalSignal(int signal) {
    int index = 0;
    while (index < kFatalSignalCount - 1 && kFatalSignals[index] != signal) ++index;
    // In the order a failed import prints them.
    const std::string& line = gGuard.errorLines[index];
    WriteText(2, line.data(), line.size());
    WriteText(1, kImportErrorMessage, std::strlen(kImportErrorMessage));
    _exit(1);
}

void ArmImportGuard(const char* fileName) {
    if (gGuard.armed) return;
    for (int i = 0; i < kFatalSignalCount; ++i) {
        gGuard.errorLines[i] = ImportErrorLine(fileName, SignalDescription(kFatalSignals[i]));
    }
    // Nothing written before the import may stay in stdio's buffer behind the
    // handler's message.
    std::fflush(stdout);

    stack_t stack{};
    stack.ss_sp = gAlternateStack;
    stack.ss_size = sizeof gAlternateStack;
    stack.ss_flags = 0;
    sigaltstack(&stack, &gGuard.previousStack);

    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    action.sa_flags = SA_ONSTACK;
    // No other signal's handler may run on top of this one.
    sigfillset(&action.sa_mask);
    for (int i = 0; i < kFatalSignalCount; ++i) sigaction(kFatalSignals[i], &action, &gGuard.previous[i]);
    gGuard.armed = true;
}

void DisarmImportGuard() {
    if (!gGuard.armed) return;
    for (int i = 0; i < kFatalSignalCount; ++i) sigaction(kFatalSignals[i], &gGuard.previous[i], nullptr);
    stack_t previous = gGuard.previousStack;
    if (previous.ss_flags & SS_DISABLE) {
        previous = stack_t{};
        previous.ss_flags = SS_DISABLE;
    }
    sigaltstack(&previous, nullptr);
    gGuard.armed = false;
}
