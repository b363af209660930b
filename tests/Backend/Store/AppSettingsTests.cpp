// The store's settings operations over a real settings file and given device lists: what each
// setter stores and triggers, start-up loading (a hand-edited file included) and how a device
// refresh matches the chosen devices again.
#include "Backend/Store/AppConfiguration.h"
#include "Backend/Store/AppSettings.h"
#include "Backend/Store/SettingsViewState.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The id that stands for "no particular device". The setters and the refresh also fall back to it
// when a chosen device cannot be found.
const QString kDefault = QStringLiteral("__system_default__");
const QString kRode = QStringLiteral("alsa_input.usb-Rode-00.analog-stereo");
const QString kBuiltIn = QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo");
const QString kDesk = QStringLiteral("alsa_output.desk");

// Each make() builds a new AppSettings on the same file, but the view state, the configuration and
// both counters belong to the fixture. A test that builds several must therefore compare the
// counters with earlier values.
class AppSettingsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::vector<AudioDevice> inputs = {{kBuiltIn, "Built-in Audio", 2, 0}, {kRode, "Rode NT-USB", 2, 0}};
    std::vector<AudioDevice> outputs = {{kDesk, "Desk Speakers", 0, 2}};
    SettingsViewState settings;
    AppConfiguration configuration;
    int deviceApplications = 0;
    int restarts = 0;

    QString path() const { return dir.filePath(QStringLiteral("torvane.ini")); }
    // Several QSettings on one path within a process share their contents, so a fresh one sees
    // what the app has just set, even before it reaches the disk.
    std::shared_ptr<QSettings> open() const { return std::make_shared<QSettings>(path(), QSettings::IniFormat); }
    // Has to run before the first open(), so that QSettings reads these bytes from the start.
    void write(const QByteArray &contents)
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    QByteArray fileContents() const
    {
        QFile file(path());
        // A file that cannot be opened reads as empty.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    std::unique_ptr<AppSettings> make()
    {
        // The device lambdas read the vectors anew at every call, so a test plugs or unplugs a
        // device by assigning to inputs or outputs. They capture the fixture, which must outlive
        // the app.
        return std::make_unique<AppSettings>(AppSettings::Parts{
            settings, configuration, open(), AudioDeviceSource{[this] { return inputs; }, [this] { return outputs; }},
            [this] { ++deviceApplications; }, [this] { ++restarts; }});
    }
    QVariant stored(const char *key) const { return open()->value(QLatin1String(key)); }
};

}  // namespace

TEST_F(AppSettingsTest, VoiceModeStoresAppliesAndRestartsOnlyOnAChange)
{
    auto app = make();
    app->loadSettings();
    app->setVoiceMode(VoiceModeOption::alwaysOn);  // the default again: nothing at all
    // Setting the value already in force must not even create the key.
    EXPECT_FALSE(open()->contains("torvane.voiceMode"));
    EXPECT_EQ(restarts, 0);

    app->setVoiceMode(VoiceModeOption::pushToTalk);
    EXPECT_EQ(settings.voiceMode(), VoiceModeOption::pushToTalk);
    EXPECT_EQ(stored("torvane.voiceMode").toString(), QStringLiteral("pushToTalk"));
    EXPECT_EQ(configuration.recordingMode, RecordingMode::pushToTalk);
    EXPECT_EQ(restarts, 1);
    // A new voice mode restarts capture but does not apply the devices again; the device setters
    // below do both.
    EXPECT_EQ(deviceApplications, 0);
}

TEST_F(AppSettingsTest, LanguageIsStoredEvenWhenUnchangedAndNeverRestartsCapture)
{
    auto app = make();
    app->loadSettings();
    // Changed by hand after loading: if setLanguage rebuilt the whole configuration instead of
    // replacing the language name, this value would be lost.
    configuration.playbackRate = 1.5;
    app->setLanguage(LanguageOption::zhCN);
    // The stored text is a language code and not the enumerator's name: zhCN becomes "zh-Hans".
    EXPECT_EQ(stored("torvane.language").toString(), QStringLiteral("zh-Hans"));
    app->setLanguage(LanguageOption::de);
    EXPECT_EQ(stored("torvane.language").toString(), QStringLiteral("de"));
    EXPECT_EQ(configuration.languageName, "German");
    EXPECT_EQ(configuration.playbackRate, 1.5);  // left alone
    EXPECT_EQ(restarts, 0);
}

TEST_F(AppSettingsTest, DeviceSettersResolveStoreApplyAndRestart)
{
    struct Case {
        const char *what;
        bool input;
        QString chosen;
        QString expectedId;
        // Without a value, the name key must be absent from the file, not merely empty.
        std::optional<QString> expectedName;
    };
    // The order matters because all cases share one file: the first stores a microphone name, and
    // the second must then remove it when the unknown id falls back to the default.
    const std::vector<Case> cases = {
        {"attached microphone", true, kRode, kRode, QStringLiteral("Rode NT-USB")},
        {"unknown microphone", true, QStringLiteral("gone"), kDefault, std::nullopt},
        {"system default microphone", true, kDefault, kDefault, std::nullopt},
        {"attached speaker", false, kDesk, kDesk, QStringLiteral("Desk Speakers")},
        {"an input id is no speaker", false, kRode, kDefault, std::nullopt},
    };
    for (const Case &c : cases) {
        auto app = make();
        app->loadSettings();
        // The counters run on through all cases, so each one measures from its own starting value.
        const int applied = deviceApplications;
        const int restarted = restarts;
        c.input ? app->setInputDevice(c.chosen) : app->setOutputDevice(c.chosen);
        const char *idKey = c.input ? "torvane.audio.inputDeviceID" : "torvane.audio.outputDeviceID";
        const char *nameKey = c.input ? "torvane.audio.inputDeviceName" : "torvane.audio.outputDeviceName";
        EXPECT_EQ(c.input ? settings.inputDeviceId() : settings.outputDeviceId(), c.expectedId) << c.what;
        EXPECT_EQ(stored(idKey).toString(), c.expectedId) << c.what;
        EXPECT_EQ(open()->contains(nameKey), c.expectedName.has_value()) << c.what;
        if (c.expectedName) {
            EXPECT_EQ(stored(nameKey).toString(), *c.expectedName) << c.what;
        }
        // Every call applies and restarts, even when the id does not change.
        EXPECT_EQ(deviceApplications, applied + 1) << c.what;
        EXPECT_EQ(restarts, restarted + 1) << c.what;
    }
}

TEST_F(AppSettingsTest, RefreshMatchesTheChosenDevicesByIdThenBySavedName)
{
    auto app = make();
    app->loadSettings();
    // Stores the name next to the id, which is what lets the refresh below find the microphone
    // under a new id.
    app->setInputDevice(kRode);
    app->setOutputDevice(kDesk);

    // The microphone came back on another port; the speaker is unplugged.
    inputs = {{kBuiltIn, "Built-in Audio", 2, 0}, {"alsa_input.usb-Rode-01.analog-stereo", "Rode NT-USB", 2, 0}};
    outputs = {};
    // Taken after the two setters, which restart capture themselves, so that only the refresh is
    // measured.
    const int restarted = restarts;
    app->refreshAudioDevices();
    EXPECT_EQ(settings.inputDevices(), inputs);
    // The saved id ending in -00 is no longer listed, but the saved name "Rode NT-USB" matches the
    // entry ending in -01.
    EXPECT_EQ(settings.inputDeviceId(), QStringLiteral("alsa_input.usb-Rode-01.analog-stereo"));
    // With no outputs listed, neither id nor name can match.
    EXPECT_EQ(settings.outputDeviceId(), kDefault);
    // A refresh stores nothing and tells nobody.
    EXPECT_EQ(stored("torvane.audio.inputDeviceID").toString(), kRode);
    EXPECT_EQ(stored("torvane.audio.outputDeviceID").toString(), kDesk);
    EXPECT_EQ(restarts, restarted);

    // A name saved for another id finds nothing: the built-in card is not the Rode.
    app->setInputDevice(kBuiltIn);
    inputs = {{kRode, "Rode NT-USB", 2, 0}};
    app->refreshAudioDevices();
    EXPECT_EQ(settings.inputDeviceId(), kDefault);
}

TEST_F(AppSettingsTest, LoadingAHandWrittenFileKeepsDefaultsForWrongTypesAndWritesNothingBack)
{
    // The bare commas make QSettings read the wake phrase as a list, and @ByteArray and @Invalid
    // give values that are not strings. Such entries must leave the defaults in place, while the
    // valid language and the saved microphone name are still used.
    write("[General]\n"
          "torvane.voiceMode=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x1)\n"
          "torvane.language=ja\n"
          "torvane.wakeWordPhrase=1, 2, 3\n"
          "torvane.model=@ByteArray()\n"
          "torvane.voiceName=\n"
          "torvane.audio.inputDeviceID=alsa_input.usb-Rode-07.analog-stereo\n"
          "torvane.audio.inputDeviceName=Rode NT-USB\n"
          "torvane.audio.outputDeviceID=@Invalid()\n");
    // Raw bytes, so that a rewrite with the same meaning but another layout would count as a
    // change too.
    const QByteArray before = fileContents();
    auto app = make();
    app->loadSettings();

    EXPECT_EQ(settings.voiceMode(), VoiceModeOption::alwaysOn);
    EXPECT_EQ(settings.language(), LanguageOption::ja);
    EXPECT_EQ(settings.wakeWordPhrase(), SettingsViewState::kDefaultWakeWordPhrase);
    EXPECT_EQ(settings.modelName(), SettingsViewState::kDefaultModelName);
    EXPECT_EQ(settings.voiceName(), SettingsViewState::kDefaultVoiceName);
    EXPECT_EQ(settings.inputDeviceId(), kRode);  // found by its saved name
    EXPECT_EQ(settings.outputDeviceId(), kDefault);
    EXPECT_EQ(settings.outputDevices(), outputs);
    // The language name comes from the "ja" in the file; the other three fields are what loading
    // leaves when the file gives nothing usable.
    EXPECT_EQ(configuration, (AppConfiguration{"Japanese", "Puck", 1.0, RecordingMode::alwaysOn}));
    EXPECT_EQ(fileContents(), before);
    // Loading only fills in the state: it neither restarts capture nor applies devices, even
    // though the microphone was matched to another id.
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(deviceApplications, 0);
}

TEST_F(AppSettingsTest, TheWakePhraseTheVoicePaneWritesIsStored)
{
    write("[General]\ntorvane.wakeWordPhrase=Hey Torvane\n");
    auto app = make();
    app->loadSettings();
    EXPECT_EQ(settings.wakeWordPhrase(), "Hey Torvane");
    // Goes to the view state directly, not through a setter of AppSettings. The phrase is still
    // stored, because the loaded app reacts to changes of the view state, so app must stay alive
    // up to this point.
    settings.setWakeWordPhrase("Computer");
    EXPECT_EQ(stored("torvane.wakeWordPhrase").toString(), QStringLiteral("Computer"));
}
