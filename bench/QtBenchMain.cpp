// main() for benchmarks that drive Qt sockets, processes or coroutines: they need an
// application object for the event loop, and a peer that goes away must not kill the run.
#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <csignal>

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
