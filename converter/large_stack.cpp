#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "converter.h"

static void* RunJob(void* job) {
    (*static_cast<const std::function<void()>*>(job))();
    return nullptr;
}

void RunOnLargeStack(const std::function<void()>& job) {
    // A new thread gets a malloc arena of its own, in which the model readers'
    // millions of small allocations are markedly slower than in the main one;
    // the caller only waits, so the job shares the main arena. And the arrays
    // that each export frees are kept for the next one, instead of going back
    // to the system and being faulted in afresh (a page fault per 4 KiB).
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kRunStackBytes);
    pthread_t thread;
    int error = pthread_create(&thread, &attr, RunJob, const_cast<std::function<void()>*>(&job));
    pthread_attr_destroy(&attr);
    if (error != 0) {
        // Without its stack the job cannot run at all.
        std::fprintf(stderr, "Unable to start the conversion thread\n");
        std::exit(1);
    }
    pthread_join(thread, nullptr);
}
