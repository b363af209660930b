// JSONValue decode and encode against plain nlohmann-json on the same inputs:
// a ~50 KB live-service message (audio delta plus transcript) and a ~1 KB app-server line.
#include "JSON/JSONValue.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <random>

namespace {

std::string liveServerMessage()
{
    // serverContent with a 24 kHz audio chunk (base64) of ~48 KB, as the service streams it.
    std::mt19937 rng(7);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string audio(48000, 'A');
    for (char &c : audio)
        c = alphabet[rng() % 64];
    return R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm;rate=24000","data":")" +
        audio +
        R"("}}]},"outputTranscription":{"text":"Sure, I'll start a new Codex session in the project folder now."},)"
        R"("generationComplete":false,"turnComplete":false},"usageMetadata":{"promptTokenCount":1234,)"
        R"("responseTokenCount":56,"totalTokenCount":1290,"promptTokensDetails":[{"modality":"AUDIO","tokenCount":1000},)"
        R"({"modality":"TEXT","tokenCount":234}]}})";
}

std::string appServerLine()
{
    return R"({"method":"item/completed","params":{"threadId":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",)"
           R"("turnId":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c","item":{"type":"commandExecution",)"
           R"("id":"call_8f2e9a7b6c5d4e3f","command":"/bin/bash -lc 'cargo test --workspace --all-features'",)"
           R"("cwd":"/home/user/projects/example","status":"completed","exitCode":0,"durationMs":18234,)"
           R"("aggregatedOutput":"running 42 tests\ntest parser::tests::round_trip ... ok\ntest parser::tests::)"
           R"(nested ... ok\ntest result: ok. 42 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; )"
           R"(finished in 0.31s\n","commandActions":[{"type":"unknown","command":"cargo test --workspace"}],)"
           R"("processId":"4821","source":"agent"}}})";
}

void BM_Decode_JSONValue(benchmark::State &state, std::string (*make)())
{
    const std::string text = make();
    for (auto _ : state)
        benchmark::DoNotOptimize(JSONValue::decode(text));
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void BM_Decode_Nlohmann(benchmark::State &state, std::string (*make)())
{
    const std::string text = make();
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void BM_Encode_JSONValue(benchmark::State &state, std::string (*make)())
{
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
BENCHMARK_CAPTURE(BM_Decode_Nlohmann, live50KB, liveServerMessage);
BENCHMARK_CAPTURE(BM_Decode_JSONValue, appServer1KB, appServerLine);
BENCHMARK_CAPTURE(BM_Decode_Nlohmann, appServer1KB, appServerLine);
BENCHMARK_CAPTURE(BM_Encode_JSONValue, live50KB, liveServerMessage);
BENCHMARK_CAPTURE(BM_Encode_Nlohmann, live50KB, liveServerMessage);
BENCHMARK_CAPTURE(BM_Encode_JSONValue, appServer1KB, appServerLine);
BENCHMARK_CAPTURE(BM_Encode_Nlohmann, appServer1KB, appServerLine);

}  // namespace

