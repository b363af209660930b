/*
 * Checks PCMResampler by what comes out of it: buffer capacities, exact samples for simple inputs,
 * error texts, and the purity of tones sent through it. The tone tests share one path: a generated
 * sine is converted, usually block by block, the start of the output is dropped, and a
 * least-squares fit splits the rest into the tone's level and whatever else was added. One
 * resampler has to serve all blocks of a stream, since it carries filter state from one call to
 * the next. The last test covers how PCMBuffer counts frames when its bytes do not fill them.
 */
#include "Backend/Voice/PCMResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

// Amplitude is a fraction of full scale. The phase comes from the sample index rather than a
// running sum, so rounding errors do not build up over a long signal.
std::vector<float> sine(double frequency, double rate, size_t count, double amplitude, size_t offset = 0)
{
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * frequency * double(offset + i) / rate));
    return out;
}

// Values are in the units of the fitted samples, which for 16-bit output means steps of one LSB.
struct SineFit {
    double amplitude;
    double residualRMS;  // what the best-fitting sine of the expected frequency leaves over
    // A click of a few samples hardly moves the RMS of a long stream but shows up here.
    double maxResidual;
};

// Least-squares fit of a sin + b cos at a known frequency.
SineFit fitSine(const std::vector<double> &y, double frequency, double rate)
{
    // Sums for the two normal equations of the fit. The sc term matters because sine and cosine
    // are not quite orthogonal over a span that is no whole number of periods.
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t n = 0; n < y.size(); ++n) {
        const double w = 2.0 * std::numbers::pi * frequency * double(n) / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y[n] * s;
        yc += y[n] * c;
    }
    // Becomes zero for an empty input or a frequency of 0, so callers must pass a real tone and
    // enough samples.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    double sum = 0, peak = 0;
    for (size_t n = 0; n < y.size(); ++n) {
        const double w = 2.0 * std::numbers::pi * frequency * double(n) / rate;
        const double r = y[n] - (a * std::sin(w) + b * std::cos(w));
        sum += r * r;
        peak = std::max(peak, std::abs(r));
    }
    // The hypotenuse is the level whatever the phase, so neither the filter's delay nor the
    // samples skipped beforehand affect it: a = 3 and b = 4 give 5.
    return {std::hypot(a, b), std::sqrt(sum / double(y.size())), peak};
}

// Skipping leaves out the resampler's start-up, where the filter has not yet filled and the tone
// is not at its level; 1000 samples at 16 kHz are 62.5 ms.
std::vector<double> asDoubles(const std::vector<int16_t> &samples, size_t skip)
{
    std::vector<double> out;
    for (size_t i = skip; i < samples.size(); ++i)
        out.push_back(samples[i]);
    return out;
}

// The valid samples of an interleaved buffer as the bytes a device would deliver.
std::vector<uint8_t> rawBytes(const PCMBuffer &buffer)
{
    // Counts valid frames, not capacity, so the spare frames at the end of a converted buffer are
    // left out. 480 stereo frames of 16 bits make 480 * 2 * 2 = 1920 bytes.
    const size_t size =
        size_t(buffer.frameLength()) * size_t(buffer.format().channels) * size_t(buffer.format().bytesPerSample());
    std::vector<uint8_t> out(size);
    auto copy = [&](auto span) { std::memcpy(out.data(), span.data(), size); };
    // The storage is typed, so the accessor has to match the buffer's own sample type; the bytes
    // are then copied unchanged.
    switch (buffer.format().sampleType) {
    case PCMSampleType::uint8:
        copy(buffer.storage<uint8_t>());
        break;
    case PCMSampleType::int16:
        copy(buffer.storage<int16_t>());
        break;
    case PCMSampleType::int32:
        copy(buffer.storage<int32_t>());
        break;
    case PCMSampleType::float32:
        copy(buffer.storage<float>());
        break;
    }
    return out;
}

}  // namespace

TEST(PCMResampler, OutputCapacityIsRateRatioPlusEightSpareFrames)
{
    struct Case {
        double inputRate;
        uint32_t frames;
        uint32_t capacity;
    };
    // Capacity is frames * 16000 / inputRate + 8, rounded up: 1024 frames at 48000 Hz give 341.3 +
    // 8, hence 350, and 240 frames at 24000 Hz give exactly 160 + 8 = 168.
    const Case cases[] = {
        {24000, 240, 168},
        {48000, 1024, 350},
        {44100, 1024, 380},
        {16000, 1024, 1032},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.inputRate);
        PCMResampler resampler(PCMFormat::float32Mono(c.inputRate), PCMFormat::int16Mono(16000));
        const auto input =
            PCMBuffer::fromFloat(PCMFormat::float32Mono(c.inputRate), sine(440, c.inputRate, c.frames, 0.5));
        const PCMBuffer output = resampler.convert(input);
        EXPECT_EQ(output.frameCapacity(), c.capacity);
        EXPECT_LE(output.frameLength(), c.capacity);
        EXPECT_EQ(resampler.outputCapacity(c.frames), double(c.capacity));
    }
}

TEST(PCMResampler, EqualRatesConvertSampleTypeOnly)
{
    PCMResampler resampler(PCMFormat::float32Mono(16000), PCMFormat::int16Mono(16000));
    const std::vector<float> in{0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, 0.25f};
    const auto out = resampler.convertToInt16(PCMBuffer::fromFloat(PCMFormat::float32Mono(16000), in));
    ASSERT_TRUE(out);
    // Full scale is 32768, so 0.5 becomes 16384. 1.0 would land one above the largest 16-bit value
    // and is clamped to 32767, as is 2.0, while -1.0 just fits. Seven samples in and seven out
    // also show that no filter delay applies at equal rates.
    EXPECT_EQ(*out, (std::vector<int16_t>{0, 16384, -16384, 32767, -32768, 32767, 8192}));
}

TEST(PCMResampler, EmptyInput)
{
    PCMResampler resampler(PCMFormat::float32Mono(24000), PCMFormat::int16Mono(16000));
    const PCMBuffer empty(PCMFormat::float32Mono(24000), 0);
    // The two calls differ on empty input: this one gives no value, while convert returns a buffer
    // with no frames and only the 8 spare ones as capacity.
    EXPECT_FALSE(resampler.convertToInt16(empty));
    const PCMBuffer output = resampler.convert(empty);
    EXPECT_EQ(output.frameCapacity(), 8u);
    EXPECT_EQ(output.frameLength(), 0u);
}

TEST(PCMResampler, UnconvertiblePairsFailAtConstructionNamingBothFormats)
{
    struct Case {
        PCMFormat input;
        PCMFormat output;
        const char *text;
    };
    // Three separate causes: a channel pair that cannot be mixed (2 to 3), a sample rate of zero,
    // and an output without channels.
    const Case cases[] = {
        {{48000, PCMSampleType::float32, 2, true},
         {16000, PCMSampleType::int16, 3, true},
         "Audio engine error: AVAudioConverter could not be created for 2 ch, 48000 Hz, Float32 → 3 ch, 16000 Hz, "
         "Int16."},
        {{0, PCMSampleType::int16, 1, true},
         PCMFormat::int16Mono(16000),
         "Audio engine error: AVAudioConverter could not be created for 1 ch, 0 Hz, Int16 → 1 ch, 16000 Hz, Int16."},
        {PCMFormat::int16Mono(44100),
         {16000, PCMSampleType::int16, 0, true},
         "Audio engine error: AVAudioConverter could not be created for 1 ch, 44100 Hz, Int16 → 0 ch, 16000 Hz, "
         "Int16."},
    };
    for (const auto &c : cases) {
        try {
            PCMResampler resampler(c.input, c.output);
            // Without this a constructor that accepted the pair would let the test pass, as the
            // checks sit in the catch block.
            ADD_FAILURE() << "created for " << c.text;
        } catch (const AudioError &error) {
            EXPECT_EQ(error.kind(), AudioError::Kind::audioEngine);
            EXPECT_STREQ(error.what(), c.text);
        }
    }
}

TEST(PCMResampler, BufferOfAnotherFormatFailsAndLeavesTheResamplerUsable)
{
    PCMResampler resampler(PCMFormat::float32Mono(24000), PCMFormat::int16Mono(16000));
    // Rate and channel count match the resampler's input; only the sample type differs, and that
    // alone must be refused.
    const auto wrong = PCMBuffer::fromInt16(PCMFormat::int16Mono(24000), std::vector<int16_t>(240, 100));
    try {
        resampler.convert(wrong);
        ADD_FAILURE() << "converted a buffer of another format";
    } catch (const AudioError &error) {
        // Searching backwards from position 0 can only match at the start, so this tests the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(std::string(error.what()).rfind("Audio engine error: AVAudioConverter failed: ", 0), 0u)
            << error.what();
    }
    // The same mismatch that makes convert throw comes back here as an empty result.
    EXPECT_FALSE(resampler.convertToInt16(wrong));
    const auto right = PCMBuffer::fromFloat(PCMFormat::float32Mono(24000), sine(440, 24000, 2400, 0.5));
    // 2400 frames correspond to 1600 at 16 kHz; the lower bound leaves room for what the filter
    // still holds back.
    EXPECT_GT(resampler.convertToInt16(right).value().size(), 1000u);
}

// The render path: 240-frame blocks of 24 kHz float become one clean 16 kHz stream; the
// seams between blocks leave no trace and chunking does not change the result.
TEST(PCMResampler, ConsecutiveBlocksJoinWithoutDiscontinuity)
{
    // 200 blocks of 240 make 48000 samples, two seconds, which is 32000 at the output rate.
    const auto signal = sine(440, 24000, 240 * 200, 0.5);
    PCMResampler chunked(PCMFormat::float32Mono(24000), PCMFormat::int16Mono(16000));
    std::vector<int16_t> joined;
    for (size_t offset = 0; offset < signal.size(); offset += 240) {
        const std::span<const float> block(signal.data() + offset, 240);
        const auto out = chunked.convertToInt16(PCMBuffer::fromFloat(PCMFormat::float32Mono(24000), block));
        ASSERT_TRUE(out);
        joined.insert(joined.end(), out->begin(), out->end());
    }

    // Over the whole stream the output keeps pace with the input, less the filter's look-ahead.
    EXPECT_GT(joined.size(), 32000u - 800u);
    EXPECT_LE(joined.size(), 32000u);

    const auto fit = fitSine(asDoubles(joined, 1000), 440, 16000);
    EXPECT_NEAR(fit.amplitude, 0.5 * 32768, 30);
    EXPECT_LT(fit.maxResidual, 3.0);  // rounding only: a seam glitch would be hundreds of LSB

    // One big buffer through a fresh resampler gives the same samples.
    PCMResampler whole(PCMFormat::float32Mono(24000), PCMFormat::int16Mono(16000));
    PCMBuffer all = PCMBuffer::fromFloat(PCMFormat::float32Mono(24000), signal);
    const auto reference = whole.convertToInt16(all).value();
    // The two streams may end at different points, so only the shared part is compared; the
    // assertion below keeps a very short overlap from passing.
    const size_t common = std::min(reference.size(), joined.size());
    ASSERT_GT(common, 30000u);
    int worst = 0;
    for (size_t i = 0; i < common; ++i)
        worst = std::max(worst, std::abs(int(reference[i]) - int(joined[i])));
    EXPECT_LE(worst, 1);
}

TEST(PCMResampler, CapturePathDownmixesDeviceAudioTo16kMono)
{
    struct Case {
        PCMFormat device;
    };
    const Case cases[] = {
        {{48000, PCMSampleType::float32, 2, true}},
        {{44100, PCMSampleType::int16, 2, true}},
        {{48000, PCMSampleType::int32, 1, true}},
        {{22050, PCMSampleType::uint8, 1, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device.description());
        PCMResampler resampler(c.device, PCMFormat::int16Mono(16000));
        const size_t frames = size_t(c.device.sampleRate);  // one second
        const auto left = sine(1000, c.device.sampleRate, frames, 0.6);
        // Stereo: the tone on the left, silence on the right, so the mono mix is at half level.
        std::vector<float> interleaved;
        for (size_t i = 0; i < frames; ++i) {
            interleaved.push_back(left[i]);
            if (c.device.channels == 2)
                interleaved.push_back(0.0f);
        }
        // Keeps rate and channel count and changes only the sample type, so the tone reaches the
        // resampler under test in the device's own format without having been resampled before.
        PCMResampler toDevice(PCMFormat{c.device.sampleRate, PCMSampleType::float32, c.device.channels, true},
                              c.device);
        const PCMBuffer deviceBuffer = toDevice.convert(
            PCMBuffer::fromFloat({c.device.sampleRate, PCMSampleType::float32, c.device.channels, true}, interleaved));
        // Device-sized blocks of 10 ms.
        std::vector<int16_t> out;
        // Truncated to whole frames: 22050 Hz gives 220, not 220.5. The loop then leaves the last
        // 50 of the 22050 frames unused.
        const uint32_t block = uint32_t(c.device.sampleRate / 100);
        const auto bytes = size_t(c.device.bytesPerSample()) * size_t(c.device.channels);
        const std::vector<uint8_t> raw = rawBytes(deviceBuffer);
        for (size_t f = 0; f + block <= deviceBuffer.frameLength(); f += block) {
            const auto chunk = resampler.convertToInt16(
                PCMBuffer::fromInterleavedBytes(c.device, raw.data() + f * bytes, block * bytes));
            ASSERT_TRUE(chunk);
            out.insert(out.end(), chunk->begin(), chunk->end());
        }
        EXPECT_GT(out.size(), 15000u);
        // The mono mix is the mean of the channels, (0.6 + 0) / 2 = 0.3, whereas a mono device
        // keeps the full 0.6.
        const double expected = (c.device.channels == 2 ? 0.3 : 0.6) * 32768;
        const auto fit = fitSine(asDoubles(out, 1000), 1000, 16000);
        EXPECT_NEAR(fit.amplitude, expected, expected * 0.01);
        // 8-bit input carries its own coarse quantisation noise.
        EXPECT_LT(fit.residualRMS, c.device.sampleType == PCMSampleType::uint8 ? 150.0 : 3.0);
    }
}

TEST(PCMResampler, PlaybackPathUpmixes24kToStereoDeviceRate)
{
    const PCMFormat device{48000, PCMSampleType::int16, 2, true};
    PCMResampler resampler(PCMFormat::float32Mono(24000), device);
    std::vector<int16_t> left, right;
    const auto signal = sine(500, 24000, 24000, 0.4);
    for (size_t offset = 0; offset < signal.size(); offset += 480) {
        const std::span<const float> block(signal.data() + offset, 480);
        const PCMBuffer out = resampler.convert(PCMBuffer::fromFloat(PCMFormat::float32Mono(24000), block));
        const auto samples = out.int16Samples();
        // int16Samples counts single samples, two per stereo frame, which the loop below relies on
        // when it steps by pairs.
        ASSERT_EQ(samples.size(), size_t(out.frameLength()) * 2);
        for (size_t i = 0; i < samples.size(); i += 2) {
            left.push_back(samples[i]);
            right.push_back(samples[i + 1]);
        }
    }
    // Both channels must be exact copies of the mono signal, and the level check below shows that
    // upmixing does not halve it.
    EXPECT_EQ(left, right);
    EXPECT_GT(left.size(), 46000u);
    const auto fit = fitSine(asDoubles(left, 2000), 500, 48000);
    EXPECT_NEAR(fit.amplitude, 0.4 * 32768, 30);
    EXPECT_LT(fit.maxResidual, 3.0);
}

TEST(PCMResampler, PlanarStereoInputIsReadPerChannel)
{
    const PCMFormat planar{16000, PCMSampleType::float32, 2, false};
    PCMBuffer input(planar, 4);
    auto storage = input.storage<float>();
    const float left[] = {0.5f, 0.5f, 0.5f, 0.5f};
    const float right[] = {-0.25f, -0.25f, -0.25f, -0.25f};
    std::copy(std::begin(left), std::end(left), storage.begin());
    // In planar layout the second channel follows the whole capacity of the first, here at index
    // 4.
    std::copy(std::begin(right), std::end(right), storage.begin() + 4);
    input.setFrameLength(4);
    PCMResampler resampler(planar, PCMFormat::int16Mono(16000));
    // (0.5 - 0.25) / 2 = 0.125, times 32768 is 4096. Read as interleaved, the same storage would
    // give 16384 twice and then -8192 twice.
    EXPECT_EQ(resampler.convertToInt16(input).value(), (std::vector<int16_t>(4, 4096)));
}

namespace {

TEST(PCMBuffer, AFormatWithoutChannelsHoldsNoFrames)
{
    const int16_t bytes[4] = {1, 2, 3, 4};
    // Bytes per frame would be zero or negative here, so no frame count can be derived from the
    // byte count and the buffer must stay empty.
    for (int channels : {0, -1}) {
        const PCMBuffer buffer =
            PCMBuffer::fromInterleavedBytes({16000, PCMSampleType::int16, channels, true}, bytes, sizeof bytes);
        EXPECT_EQ(buffer.frameLength(), 0u) << channels;
        EXPECT_TRUE(buffer.int16Samples().empty()) << channels;
    }
    // Six bytes are three samples, but a stereo frame takes four bytes, so only the first whole
    // frame counts and the third sample is dropped.
    const PCMBuffer stereo = PCMBuffer::fromInterleavedBytes({16000, PCMSampleType::int16, 2, true}, bytes, 6);
    EXPECT_EQ(stereo.frameLength(), 1u);
    EXPECT_EQ(stereo.int16Samples(), (std::vector<int16_t>{1, 2}));
}

}  // namespace
