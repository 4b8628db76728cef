#include "converter.h"

int main(int argc, char** argv) {
    int status = 0;
    // The whole job runs on one thread with the stack the export and the model
    // readers need; nothing else runs meanwhile.
    RunOnLargeStack([&] { status = RunConverter(argc, argv); });
    return status;
}
