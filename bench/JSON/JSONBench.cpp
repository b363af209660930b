// JSONValue decode and encode against plain nlohmann-json on the same inputs: a ~50 KB
// live-service message (audio delta plus transcript), a ~1 KB app-server line and a 1.5 MB
// app-server page (thread/list, 1000 threads). Decoding also runs through the reference decoder
// (nlohmann's SAX parser building JSONValues, the decoder JSONValue had before simdjson).
#include "JSON/JSONValue.h"
#include "JSON/NlohmannJSONDecoder.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace {

// Each benchmark is handed a builder function, calls it once before its timed loop and then
// decodes or encodes that one input in every iteration, so making the input is not timed. Two
// builders return fixed or seeded text; the page builder reads a recorded session and ends the
// process when it holds no usable reply. The decoding benchmarks also report bytes per second, the
// encoding ones time alone. The registrations at the end pair the benchmarks with the builders
// under matching input names, so rows for the same input can be compared.
std::string liveServerMessage()
{
    // serverContent with a 24 kHz audio chunk (base64) of ~48 KB, as the service streams it.
    std::mt19937 rng(7);
    // 64 characters, so the index rng() % 64 never reaches the terminating null. The fixed seed
    // gives the same text on every run, and 48000 characters are whole groups of four, so no
    // padding is needed.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string audio(48000, 'A');
    for (char &c : audio)
        c = alphabet[rng() % 64];
    // Base64 has no quote, backslash or control character, so the audio can be pasted between the
    // raw pieces without escaping.
    return R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm;rate=24000","data":")" +
        audio +
        R"("}}]},"outputTranscription":{"text":"Sure, I'll start a new Codex session in the project folder now."},)"
        R"("generationComplete":false,"turnComplete":false},"usageMetadata":{"promptTokenCount":1234,)"
        R"("responseTokenCount":56,"totalTokenCount":1290,"promptTokensDetails":[{"modality":"AUDIO","tokenCount":1000},)"
        R"({"modality":"TEXT","tokenCount":234}]}})";
}

std::string appServerLine()
{
    // In a raw literal, \n stays a backslash and an n, which is the JSON escape the decoder has to
    // resolve. Adjacent pieces join without a gap, so the cut after tests:: still reads
    // tests::nested.
    return R"({"method":"item/completed","params":{"threadId":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",)"
           R"("turnId":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c","item":{"type":"commandExecution",)"
           R"("id":"call_8f2e9a7b6c5d4e3f","command":"/bin/bash -lc 'cargo test --workspace --all-features'",)"
           R"("cwd":"/home/user/projects/example","status":"completed","exitCode":0,"durationMs":18234,)"
           R"("aggregatedOutput":"running 42 tests\ntest parser::tests::round_trip ... ok\ntest parser::tests::)"
           R"(nested ... ok\ntest result: ok. 42 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; )"
           R"(finished in 0.31s\n","commandActions":[{"type":"unknown","command":"cargo test --workspace"}],)"
           R"("processId":"4821","source":"agent"}}})";
}

// A thread/list result page of 1000 threads, each a copy of the recorded session's first thread
// with its own id, folder, preview and dates (as listRecentFolders reads them).
std::string appServerPage()
{
    // A file that cannot be opened makes the first getline fail, which leads to the same message
    // and exit as a file without a matching reply.
    std::ifstream in(CODEX_BENCH_SESSION);
    for (std::string line; std::getline(in, line);) {
        const JSONValue reply = JSONValue::decode(line);
        const JSONValue *result = reply["result"];
        const JSONValue *data = result ? (*result)["data"] : nullptr;
        // A missing key gives a null pointer at each step, so lines without a filled result.data
        // array are passed over. The order of the tests matters: data is checked before it is
        // used.
        if (!data || !data->arrayValue() || data->arrayValue()->empty())
            continue;
        // Refers into reply, so it is valid only within this turn of the outer loop; the page is
        // built and returned before that turn ends.
        const JSONValue &thread = data->arrayValue()->front();
        JSONValue::Array threads;
        for (int i = 0; i < 1000; ++i) {
            char id[40];
            // Zero-padded to twelve digits: i = 7 ends in 000000000007. The id has 36 characters,
            // which with the null fits the 40 bytes.
            std::snprintf(id, sizeof id, "01a281fb-e201-76e0-baa0-%012d", i);
            // 200 folders with five threads each: threads 7, 207, 407, 607 and 807 share
            // project-7.
            const std::string cwd = "/home/me/code/project-" + std::to_string(i % 200);
            // Starts each thread from the recorded one, so the fields not replaced below keep
            // their recorded content.
            JSONValue::Object t = *thread.objectValue();
            t["id"] = id;
            t["sessionId"] = id;
            t["cwd"] = cwd;
            t["environments"] = JSONValue::array({JSONValue::object(
                {{"environmentId", "local"}, {"cwd", cwd}, {"runtimeWorkspaceRoots", JSONValue::array({cwd})}})});
            t["path"] = "/home/me/.codex/sessions/2026/12/17/rollout-2026-12-17T03-11-38-" + std::string(id) + ".jsonl";
            t["preview"] =
                "Session " + std::to_string(i) + ": fix the failing build of project " + std::to_string(i % 200);
            // One minute older per thread, so the page runs from newest to oldest; each thread was
            // created an hour before its update.
            t["updatedAt"] = int64_t(1797477100 - i * 60);
            t["createdAt"] = int64_t(1797477100 - i * 60 - 3600);
            threads.emplace_back(std::move(t));
        }
        // Only the result is encoded; the envelope around it is written by hand, and the last
        // brace closes it.
        return "{\"id\":7,\"result\":" +
            JSONValue::object({{"data", JSONValue(std::move(threads))}, {"nextCursor", "page-1"}})
                .encode({.sortedKeys = false, .escapeSlashes = false}) +
            "}";
    }
    std::fprintf(stderr, "JSONBench: no thread/list reply in %s\n", CODEX_BENCH_SESSION);
    // Ends the whole run, since a time taken on an empty page would mean nothing.
    std::exit(2);
}

void BM_Decode_JSONValue(benchmark::State &state, std::string (*make)())
{
    const std::string text = make();
    for (auto _ : state)
        benchmark::DoNotOptimize(JSONValue::decode(text));
    // Mixing the signed count with an unsigned size gives an unsigned product, hence the cast
    // back.
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void BM_Decode_Reference(benchmark::State &state, std::string (*make)())
{
    const std::string text = make();
    for (auto _ : state)
        benchmark::DoNotOptimize(NlohmannJSONDecoder::decode(text));
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void BM_Decode_Nlohmann(benchmark::State &state, std::string (*make)())
{
    const std::string text = make();
    // The parsed tree is a temporary, so its destruction is part of the measured time, as in the
    // other two decoding loops.
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void BM_Encode_JSONValue(benchmark::State &state, std::string (*make)())
{
    // The decoded tree is kept for all iterations, so the loop covers writing alone.
    const JSONValue value = JSONValue::decode(make());
    for (auto _ : state)
        benchmark::DoNotOptimize(value.jsonData(true));
}

void BM_Encode_Nlohmann(benchmark::State &state, std::string (*make)())
{
    const auto value = nlohmann::json::parse(make());
    for (auto _ : state)
        benchmark::DoNotOptimize(value.dump());
}

BENCHMARK_CAPTURE(BM_Decode_JSONValue, live50KB, liveServerMessage);
BENCHMARK_CAPTURE(BM_Decode_Reference, live50KB, liveServerMessage);
BENCHMARK_CAPTURE(BM_Decode_Nlohmann, live50KB, liveServerMessage);
BENCHMARK_CAPTURE(BM_Decode_JSONValue, appServer1KB, appServerLine);
BENCHMARK_CAPTURE(BM_Decode_Reference, appServer1KB, appServerLine);
BENCHMARK_CAPTURE(BM_Decode_Nlohmann, appServer1KB, appServerLine);
// The page is shown in milliseconds; the smaller inputs keep the library's default unit.
BENCHMARK_CAPTURE(BM_Decode_JSONValue, appServerPage1500KB, appServerPage)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode_Reference, appServerPage1500KB, appServerPage)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode_Nlohmann, appServerPage1500KB, appServerPage)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode_JSONValue, live50KB, liveServerMessage);
BENCHMARK_CAPTURE(BM_Encode_Nlohmann, live50KB, liveServerMessage);
BENCHMARK_CAPTURE(BM_Encode_JSONValue, appServer1KB, appServerLine);
BENCHMARK_CAPTURE(BM_Encode_Nlohmann, appServer1KB, appServerLine);
BENCHMARK_CAPTURE(BM_Encode_JSONValue, appServerPage1500KB, appServerPage)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode_Nlohmann, appServerPage1500KB, appServerPage)->Unit(benchmark::kMillisecond);

}  // namespace
