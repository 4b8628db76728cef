#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "converter.h"

// The arrays that each export frees are kept for the next one, instead of
// going back to the system and being faulted in afresh (a page fault per 4 KiB).
static void KeepFreedArrays() {
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

struct ThreadJob {
    const std::function<void()>* job;
    sigset_t signalMask; // the caller's, which the job's thread runs with
};

static void* RunJob(void* argument) {
    const ThreadJob& threadJob = *static_cast<const ThreadJob*>(argument);
    pthread_sigmask(SIG_SETMASK, &threadJob.signalMask, nullptr);
    (*threadJob.job)();
    return nullptr;
}

void RunOnLargeStack(const std::function<void()>& job) {
    // A new thread gets a malloc arena of its own, in which the model readers'
    // millions of small allocations are markedly slower than in the main one;
    // the caller only waits, so the job shares the main arena.
    mallopt(M_ARENA_MAX, 1);
    KeepFreedArrays();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kRunStackBytes);
    // The interrupts go to the job's thread alone, where the output file's
    // handler runs while the interrupted export waits: the caller blocks them
    // until the job is done, and the thread starts with them blocked too.
    ThreadJob threadJob{&job, {}};
    sigset_t interrupts;
    sigemptyset(&interrupts);
    AddInterruptSignals(&interrupts);
    pthread_sigmask(SIG_BLOCK, &interrupts, &threadJob.signalMask);
    pthread_t thread;
    int error = pthread_create(&thread, &attr, RunJob, &threadJob);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        // Without its stack the job cannot run at all.
        std::fprintf(stderr, "Unable to start the conversion thread\n");
        std::exit(1);
    }
    pthread_join(thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &threadJob.signalMask, nullptr);
}

void RunOnLargeMainStack(char** argv, const std::function<void()>& job) {
    rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) == 0) {
        if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kRunStackBytes) {
            KeepFreedArrays();
            job();
            return;
        }
        if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= kRunStackBytes) {
            // The main thread's stack is laid out when the program starts (and
            // the sanitizers read its size then): start afresh with the limit
            // raised. execv returns only when it fails.
            const rlim_t previous = limit.rlim_cur;
            limit.rlim_cur = kRunStackBytes;
            if (setrlimit(RLIMIT_STACK, &limit) == 0) {
                execv("/proc/self/exe", argv);
                limit.rlim_cur = previous;
                setrlimit(RLIMIT_STACK, &limit);
            }
        }
    }
    RunOnLargeStack(job);
}
