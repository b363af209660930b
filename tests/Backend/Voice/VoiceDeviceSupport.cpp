/*
 * Lets tests drive voice code through PulseAudio devices: it feeds a virtual microphone, plays and
 * records through command-line tools, logs controller events and measures the resulting audio. A
 * feeder thread writes 16 kHz blocks into a FIFO on a fixed clock, silence included, so a sample's
 * position also gives its time. Players and recorders are child processes that exchange raw 16-bit
 * mono files with the test through a scratch directory. Events arrive through a coroutine and are
 * stamped on the same steady clock as the microphone's blocks, so the two can be compared. The
 * measuring functions at the end work on plain sample vectors and need no device.
 */
#include "VoiceDeviceSupport.h"

#include "support/AsyncTestSupport.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace voice_devices {

namespace fs = std::filesystem;

namespace {

// The folder is created on demand, and an existing one is no error, so callers need no setup step.
fs::path scratchDirectory()
{
    const char *services = std::getenv("TORVANE_TEST_SERVICES_DIR");
    fs::path dir = services ? fs::path(services) / "voice" : fs::temp_directory_path() / "torvane-voice-tests";
    fs::create_directories(dir);
    return dir;
}

std::vector<int16_t> readRaw(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Integer division drops an odd last byte, as can occur when a file is read while it is still
    // being written: 5 bytes give 2 samples. A file that cannot be opened gives an empty vector.
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

void writeRaw(const fs::path &path, const std::vector<int16_t> &samples)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(samples.data()), std::streamsize(samples.size() * 2));
}

// Returns at once with the child's process id; the caller must end and reap it. Callers start
// their command with "exec" so that the shell is replaced and the id belongs to the program
// itself, which then receives SIGTERM directly. An error is thrown only if the shell cannot be
// started, not if the command fails later.
int spawnShell(const std::string &command)
{
    pid_t pid = -1;
    const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        throw std::runtime_error("cannot run " + command);
    return pid;
}

}  // namespace

bool available()
{
    return std::getenv("PULSE_SERVER") && std::getenv("TORVANE_TEST_MIC_FIFO");
}

// Returns what the command wrote to standard output. The exit status is dropped, and a pipe that
// cannot be opened looks the same as a command that printed nothing.
std::string shell(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::vector<int16_t> speech(const std::string &text, int rate)
{
    static std::mutex lock;
    static std::map<std::pair<std::string, int>, std::vector<int16_t>> cache;
    // Held during synthesis as well as lookup, because each request writes the same two scratch
    // files; two threads at once would overwrite each other's audio.
    std::lock_guard guard(lock);
    auto key = std::make_pair(text, rate);
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    const fs::path dir = scratchDirectory();
    const fs::path wav = dir / "espeak.wav";
    const fs::path raw = dir / "espeak.raw";
    // The speech is synthesised to a WAV file, then converted to headerless mono at the wanted
    // rate. Because of "&&", a failure in either program gives a nonzero status, and nothing is
    // cached.
    const std::string command = "espeak-ng -v en -w '" + wav.string() + "' \"" + text + "\" && sox '" + wav.string() +
        "' -r " + std::to_string(rate) + " -c 1 -b 16 -e signed-integer -t raw '" + raw.string() + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("espeak-ng failed for " + text);
    return cache[key] = readRaw(raw);
}

std::vector<int16_t> tone(double hz, double seconds, int rate, double amplitude)
{
    std::vector<int16_t> out(size_t(seconds * rate));
    for (size_t i = 0; i < out.size(); ++i) {
        // Adds five harmonics, each at 1/k of the fundamental's strength. Their sum peaks at about
        // 1.583, so dividing by 1.6 keeps the loudest sample just under `amplitude` of full scale
        // and an amplitude of 1.0 still fits 16 bits.
        double v = 0.0;
        for (int k = 1; k <= 5; ++k)
            v += std::sin(2.0 * std::numbers::pi * hz * k * double(i) / rate) / k;
        out[i] = int16_t(std::lround(v * amplitude * 32767.0 / 1.6));
    }
    return out;
}

MicFeeder::MicFeeder()
{
    const char *fifo = std::getenv("TORVANE_TEST_MIC_FIFO");
    if (!fifo)
        throw std::runtime_error("no microphone FIFO");
    // Opened non-blocking, a FIFO without a reader makes open fail at once instead of hanging the
    // test, and later writes cannot stall the feeder thread.
    m_fd = ::open(fifo, O_WRONLY | O_NONBLOCK);
    if (m_fd < 0)
        throw std::runtime_error("cannot open the microphone FIFO");
    // The pipe source reads its FIFO only while something records it: a silent recorder keeps it
    // draining in real time, so a capture that opens later gets fresh audio, not a backlog.
    m_drain = spawnShell("exec parec --raw --rate=16000 --channels=1 --format=s16le --device=test_mic > /dev/null");
    // The thread starts last because it uses the descriptor and the start time straight away.
    m_start = std::chrono::steady_clock::now();
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

MicFeeder::~MicFeeder()
{
    // The thread must be joined before the descriptor is closed, since it may be in the middle of
    // a write. The recorder is stopped after that and waited for, so no zombie is left.
    m_thread.request_stop();
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_drain > 0) {
        kill(m_drain, SIGTERM);
        waitpid(m_drain, nullptr, 0);
    }
}

uint64_t MicFeeder::queue(const std::vector<int16_t> &samples)
{
    std::lock_guard guard(m_lock);
    // Gives the stream position of the first new sample. If earlier audio is still waiting, the
    // new samples follow it; otherwise they start at what has been written. With 640 written and
    // nothing pending, 320 samples start at 640, and a second call made right away starts at 960.
    const uint64_t start = std::max(m_queuedEnd, m_written.load());
    m_queue.insert(m_queue.end(), samples.begin(), samples.end());
    m_queuedEnd = start + samples.size();
    return start;
}

bool MicFeeder::idle() const
{
    std::lock_guard guard(m_lock);
    // The queue empties when the last samples are taken into a block, slightly before that block
    // is written; writtenAt() tells when it was.
    return m_queue.empty();
}

std::chrono::steady_clock::time_point MicFeeder::timeOf(uint64_t sample) const
{
    // The scheduled time, worked out from the start and not measured: sample 8000 is due 500 ms
    // in.
    return m_start + std::chrono::microseconds(sample * 1000000 / 16000);
}

std::optional<std::chrono::steady_clock::time_point> MicFeeder::writtenAt(uint64_t sample) const
{
    std::lock_guard guard(m_lock);
    // One time is stored for each block of 320 samples, so sample 700 belongs to block 2. Until
    // that block has been written there is no answer.
    const uint64_t block = sample / 320;
    if (block >= m_writeTimes.size())
        return std::nullopt;
    return m_writeTimes[block];
}

void MicFeeder::run(std::stop_token stop)
{
    // The pipe source has no clock: this thread is the microphone's. Real-time where allowed, so a
    // busy machine does not slow the microphone down.
    sched_param param{};
    param.sched_priority = 4;
    // The result is ignored on purpose: without the permission, the thread carries on with normal
    // scheduling.
    pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    pthread_setname_np(pthread_self(), kMicFeederThreadName);
    constexpr size_t chunk = 320;  // 20 ms at 16 kHz
    std::vector<int16_t> block(chunk);
    uint64_t blocks = 0;
    while (!stop.stop_requested()) {
        {
            std::lock_guard guard(m_lock);
            for (size_t i = 0; i < chunk; ++i) {
                // Silence fills whatever the queue cannot, even in mid-block, so the stream never
                // pauses and positions keep matching time.
                if (m_queue.empty()) {
                    block[i] = 0;
                } else {
                    block[i] = m_queue.front();
                    m_queue.pop_front();
                }
            }
        }
        // Done outside the lock so that queue() and the readers need not wait for the system call.
        // A block the FIFO has no room for is not retried; its time and its 320 samples are
        // counted all the same, which keeps positions tied to the clock.
        [[maybe_unused]] ssize_t written = ::write(m_fd, block.data(), chunk * 2);
        {
            std::lock_guard guard(m_lock);
            m_writeTimes.push_back(std::chrono::steady_clock::now());
        }
        m_written += chunk;
        ++blocks;
        // Each deadline is counted from the start, not from the previous wake-up, so delays do not
        // add up. Block 50 ends at 1000 ms however late block 49 was, and a late thread catches up
        // without sleeping.
        std::this_thread::sleep_until(m_start + std::chrono::milliseconds(20 * blocks));
    }
}

Player::Player(const std::string &sink, const std::vector<int16_t> &samples, int rate)
{
    static int counter = 0;
    // The counter gives each player its own file, so one can start while another is still reading.
    // The file is complete before playback is launched.
    const fs::path raw = scratchDirectory() / ("play-" + std::to_string(++counter) + ".raw");
    writeRaw(raw, samples);
    m_pid = spawnShell("exec paplay --raw --rate=" + std::to_string(rate) +
                       " --channels=1 --format=s16le --latency-msec=20 --device=" + sink + " '" + raw.string() + "'");
}

Player::~Player()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

bool Player::finished()
{
    if (m_pid <= 0)
        return true;
    // Does not block. Once the child has been reaped its id may be reused by the system, so it is
    // cleared here to keep the destructor from signalling a stranger.
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
        m_pid = -1;
    return m_pid <= 0;
}

Recorder::Recorder(const std::string &source, int rate)
{
    static int counter = 0;
    m_path = (scratchDirectory() / ("record-" + std::to_string(++counter) + ".raw")).string();
    m_pid = spawnShell("exec parec --raw --rate=" + std::to_string(rate) +
                       " --channels=1 --format=s16le --latency-msec=20 --device=" + source + " > '" + m_path + "'");
}

Recorder::~Recorder()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

size_t Recorder::recordedSamples() const
{
    // The shell creates the file a moment after the constructor returns; until then the size
    // lookup fails and counts as nothing recorded.
    std::error_code error;
    const auto bytes = fs::file_size(m_path, error);
    return error ? 0 : size_t(bytes / 2);
}

std::vector<int16_t> Recorder::recorded() const
{
    // Can be called while recording goes on, and then returns what has reached the file so far.
    return readRaw(m_path);
}

std::vector<int16_t> Recorder::finish()
{
    if (m_pid > 0) {
        // Waiting for the exit before reading ensures that the recorder writes nothing more. With
        // the id cleared, a second call just reads the same file again.
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    return readRaw(m_path);
}

EventLog::EventLog(VoiceController &controller) : m_stream(controller.events())
{
    pump(m_stream);
}

EventLog::~EventLog()
{
    // Ending the stream lets the pump's loop finish, and the short spin gives the coroutine a
    // chance to do so before the log is gone.
    m_stream.finish();
    testing_support::spinFor(std::chrono::milliseconds(1));
}

QCoro::Task<> EventLog::pump(AsyncStream<VoiceEvent> stream)
{
    // The coroutine keeps its own handle to the list and its own stream, so its loop does not
    // touch the EventLog object after this.
    auto entries = m_entries;
    while (true) {
        std::optional<VoiceEvent> event = co_await stream.next();
        if (!event)
            break;
        entries->push_back({std::move(*event), std::chrono::steady_clock::now()});
    }
}

std::vector<EventLog::Entry> EventLog::entries() const
{
    return *m_entries;
}

// Returns the index of the first match at or after `from`, or nothing on timeout. Events already
// logged count too, so pass the previous result plus one to find the next occurrence.
std::optional<size_t> EventLog::waitFor(const std::function<bool(const VoiceEvent &)> &pred,
                                        std::chrono::milliseconds timeout, size_t from)
{
    std::optional<size_t> found;
    testing_support::spinUntil(
        [&] {
            for (size_t i = from; i < m_entries->size(); ++i) {
                if (pred((*m_entries)[i].event)) {
                    found = i;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::string describe(const VoiceEvent &event)
{
    // The final branch takes whatever alternative is left and reads its `message`; a new event
    // type without that member will not compile until it gets its own branch.
    return std::visit(
        [](const auto &e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, VoiceEvent::StateChanged>)
                return "stateChanged(" + std::string(toString(e.state)) + ")";
            else if constexpr (std::is_same_v<T, VoiceEvent::WakeDetected>)
                return "wakeDetected";
            else if constexpr (std::is_same_v<T, VoiceEvent::InferenceDone>)
                return "inferenceDone";
            else if constexpr (std::is_same_v<T, VoiceEvent::CaptureLevels>)
                return "captureLevels";
            else if constexpr (std::is_same_v<T, VoiceEvent::SpeechStarted>)
                return "speechStarted(" + std::string(toString(e.mode)) + ")";
            else if constexpr (std::is_same_v<T, VoiceEvent::SpeechEnded>)
                return "speechEnded(" + std::string(toString(e.mode)) + ", " + std::string(toString(e.reason)) + ")";
            else
                return "failed(" + e.message + ")";
        },
        event.value);
}

std::vector<std::string> EventLog::outline() const
{
    std::vector<std::string> out;
    for (const auto &entry : *m_entries) {
        // These two kinds are left out so that tests can compare the order of the other events
        // without depending on how many of these arrive.
        if (std::holds_alternative<VoiceEvent::InferenceDone>(entry.event.value) ||
            std::holds_alternative<VoiceEvent::CaptureLevels>(entry.event.value))
            continue;
        out.push_back(describe(entry.event));
    }
    return out;
}

// Finds how well `b` matches `a` when delayed by up to `maxLag` samples, tried in steps of four.
// Each score is divided by the energy of both overlapping parts, so loudness cancels out: a copy
// at half volume still scores about 1. Silence and purely negative matches come out as 0.
double correlation(const std::vector<int16_t> &a, const std::vector<int16_t> &b, size_t maxLag)
{
    // On 4 kHz averages: speech keeps its shape there and the search stays cheap.
    auto decimate = [](const std::vector<int16_t> &x) {
        std::vector<double> out(x.size() / 4);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = (double(x[4 * i]) + x[4 * i + 1] + x[4 * i + 2] + x[4 * i + 3]) / 4.0;
        return out;
    };
    const auto da = decimate(a);
    const auto db = decimate(b);
    double best = 0.0;
    const size_t lags = maxLag / 4;
    for (size_t lag = 0; lag <= lags; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < da.size() && i + lag < db.size(); ++i) {
            ab += da[i] * db[i + lag];
            aa += da[i] * da[i];
            bb += db[i + lag] * db[i + lag];
        }
        if (aa > 0 && bb > 0)
            best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

double fundamentalHz(const std::vector<int16_t> &samples, int rate)
{
    // Uses a fifth of a second from the middle of the signal, away from its start and end. The
    // lags cover about 60 to 1000 Hz; at 16 kHz that is 16 to 266 samples.
    const size_t length = std::min<size_t>(samples.size(), size_t(rate) / 5);
    const size_t begin = (samples.size() - length) / 2;
    const auto minLag = size_t(rate / 1000);
    const auto maxLag = size_t(rate / 60);
    double bestScore = -1.0;
    size_t bestLag = 0;
    std::vector<double> scores;
    for (size_t lag = minLag; lag <= maxLag; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = begin; i + lag < begin + length; ++i) {
            ab += double(samples[i]) * samples[i + lag];
            aa += double(samples[i]) * samples[i];
            bb += double(samples[i + lag]) * samples[i + lag];
        }
        scores.push_back(aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0);
        bestScore = std::max(bestScore, scores.back());
    }
    // The first peak close to the best: multiples of the period score about as well.
    for (size_t i = 1; i + 1 < scores.size(); ++i) {
        // For a 200 Hz tone at 16 kHz, lags 80 and 160 both score near 1. Taking the first peak
        // within 90% of the best gives lag 80, thus 200 Hz and not 100. The outermost lags lack a
        // neighbour and cannot be chosen.
        if (scores[i] >= 0.9 * bestScore && scores[i] >= scores[i - 1] && scores[i] >= scores[i + 1]) {
            bestLag = minLag + i;
            break;
        }
    }
    return bestLag == 0 ? 0.0 : double(rate) / double(bestLag);
}

// Measures 10 ms windows and returns the start of the first loud one and the end of the last, so
// quiet gaps in between are included. At 16 kHz, with windows 3 and 5 loud, the result is 480 to
// 960. A partial window at the end is not examined.
std::optional<std::pair<size_t, size_t>> activeSpan(const std::vector<int16_t> &samples, int rate, double thresholdDB)
{
    const size_t window = size_t(rate) / 100;
    std::optional<size_t> first;
    size_t last = 0;
    for (size_t start = 0; start + window <= samples.size(); start += window) {
        double sum = 0;
        for (size_t i = start; i < start + window; ++i)
            sum += double(samples[i]) * samples[i];
        const double rms = std::sqrt(sum / double(window)) / 32768.0;
        // The test for zero comes first because digital silence has no logarithm.
        if (rms > 0 && 20.0 * std::log10(rms) > thresholdDB) {
            if (!first)
                first = start;
            last = start + window;
        }
    }
    if (!first)
        return std::nullopt;
    return std::make_pair(*first, last);
}

std::vector<int16_t> fromBytes(const QByteArray &bytes)
{
    std::vector<int16_t> out(size_t(bytes.size()) / 2);
    // An empty capture has no buffer at all: memcpy must not see its null pointer.
    if (!out.empty())
        std::memcpy(out.data(), bytes.constData(), out.size() * 2);
    return out;
}

}  // namespace voice_devices
