#include "inprocess.h"
#include "launch.h"

#include <cstring>

int main(int argc, char **argv)
{
    // External programs are timed without Qt, so that nothing of ours runs in their way.
    if (argc > 1 && std::strcmp(argv[1], "launch") == 0)
        return runLaunch(argc - 2, argv + 2);
    return runInProcess(argc, argv);
}
