#include <csignal>

#include "converter.h"

int main(int argc, char** argv) {
    // A console that cannot be written (a pipe into "grep -q" or "head" that
    // has quit) must not end the run: every mesh is still exported, and the
    // report's lines are simply lost.
    std::signal(SIGPIPE, SIG_IGN);
    int status = 0;
    // The whole job runs on one thread with the stack the export and the model
    // readers need; nothing else runs meanwhile.
    RunOnLargeStack([&] { status = RunConverter(argc, argv); });
    return status;
}
