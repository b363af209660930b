// main() for benchmarks that drive Qt sockets, processes or coroutines: they need an
// application object for the event loop, and a peer that goes away must not kill the run.
#include "BenchRunner.h"

#include <QCoreApplication>

#include <csignal>

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    return runBenchmarks(argc, argv);
}
