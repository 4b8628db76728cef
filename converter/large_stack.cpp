#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "converter.h"

static void* RunJob(void* job) {
    (*static_cast<const std::function<void()>*>(job))();
    return nullptr;
}

void RunOnLargeStack(const std::function<void()>& job) {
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
