#include "BenchRunner.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Counters flagged kIsRate | kInvert are time over time here (a real-time factor: CPU seconds per
// second of audio). The library prints them as durations ("3.01ms" for 0.003); write the plain ratio.
bool isRatio(const benchmark::Counter &c)
{
    return (c.flags & benchmark::Counter::kIsRate) && (c.flags & benchmark::Counter::kInvert);
}

class ConsoleReporter : public benchmark::ConsoleReporter {
public:
    using benchmark::ConsoleReporter::ConsoleReporter;

    bool ReportContext(const Context &context) override
    {
        // Debian builds the benchmark library without NDEBUG, so it warns that it "was built as
        // DEBUG". That is the harness, not the code measured: say how that code was built instead.
        std::ostringstream captured;
        std::ostream &err = GetErrorStream();
        SetErrorStream(&captured);
        const bool ok = benchmark::ConsoleReporter::ReportContext(context);
        SetErrorStream(&err);
        std::istringstream lines(captured.str());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Library was built as DEBUG") == std::string::npos)
                err << line << '\n';
        }
        if (std::strcmp(TORVANE_BENCH_BUILD_TYPE, "Release") == 0)
            err << "Measured code built as Release (the library's DEBUG notice concerns the harness only)\n";
        else
            err << "***WARNING*** Measured code built as \"" TORVANE_BENCH_BUILD_TYPE
                   "\", not Release: timings are not representative\n";
        return ok;
    }

protected:
    void PrintRunData(const Run &run) override
    {
        Run rest = run;
        std::string ratios;
        for (auto it = rest.counters.begin(); it != rest.counters.end();) {
            if (isRatio(it->second)) {
                char value[32];
                std::snprintf(value, sizeof value, "%.4g", double(it->second));
                ratios += " " + it->first + "=" + value;
                it = rest.counters.erase(it);
            } else {
                ++it;
            }
        }
        if (ratios.empty()) {
            benchmark::ConsoleReporter::PrintRunData(run);
            return;
        }
        std::ostringstream line;
        std::ostream &out = GetOutputStream();
        SetOutputStream(&line);
        benchmark::ConsoleReporter::PrintRunData(rest);
        SetOutputStream(&out);
        std::string text = line.str();
        const size_t end = text.rfind('\n');
        text.insert(end == std::string::npos ? text.size() : end, ratios);
        out << text;
    }
};

bool hasFlag(int argc, char **argv, const char *prefix)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0)
            return true;
    }
    return false;
}

}  // namespace

int runBenchmarks(int argc, char **argv)
{
    std::vector<char *> args(argv, argv + argc);
    // Caches, page faults and lazy set-up belong to no timed iteration.
    static char warmUp[] = "--benchmark_min_warmup_time=0.2";
    if (!hasFlag(argc, argv, "--benchmark_min_warmup_time"))
        args.insert(args.begin() + 1, warmUp);
    args.push_back(nullptr);
    int count = int(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    const bool console =
        !hasFlag(argc, argv, "--benchmark_format=") || hasFlag(argc, argv, "--benchmark_format=console");
    if (console) {
        const bool color = isatty(STDOUT_FILENO) && !hasFlag(argc, argv, "--benchmark_color=false");
        ConsoleReporter reporter(color ? ConsoleReporter::OO_Color : ConsoleReporter::OO_None);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
