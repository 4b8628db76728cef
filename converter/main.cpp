#include <csignal>

#include "converter.h"

int main(int argc, char** argv) {
    // Neither a console that cannot be written (a pipe into "grep -q" or
    // "head" that has quit) nor a write past the file-size limit may end the
    // run: the failed write is reported like any other, its temporary file is
    // removed, and every other mesh is still exported.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    int status = 0;
    // The whole job runs on one thread with the stack the export and the model
    // readers need; nothing else runs meanwhile.
    RunOnLargeMainStack(argv, [&] { status = RunConverter(argc, argv); });
    return status;
}
