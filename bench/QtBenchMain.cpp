// main() for benchmarks that drive Qt sockets, processes or coroutines: they need an
// application object for the event loop, and a peer that goes away must not kill the run.
#include "BenchRunner.h"

#include <QCoreApplication>

#include <csignal>
#include <cstring>
#include <vector>

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
#ifdef TORVANE_BENCH_NO_WARMUP
    // Each iteration waits on real devices and peers for seconds while its measured share is a few
    // ms: a warm-up counted in measured time would run hundreds of iterations first.
    std::vector<char *> args(argv, argv + argc);
    static char noWarmUp[] = "--benchmark_min_warmup_time=0";
    bool given = false;
    for (int i = 1; i < argc; ++i)
        given = given || std::strncmp(argv[i], "--benchmark_min_warmup_time", 27) == 0;
    if (!given)
        args.insert(args.begin() + 1, noWarmUp);
    return runBenchmarks(int(args.size()), args.data());
#else
    return runBenchmarks(argc, argv);
#endif
}
