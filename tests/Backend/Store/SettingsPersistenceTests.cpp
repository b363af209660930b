// Voice settings in QSettings: what each stored text loads as (a hand-edited file with wrong
// types included), what the setters store, and how saved devices find the attached ones.
#include "Backend/Store/SettingsPersistence.h"
#include "Backend/Store/SettingsViewState.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Text that stands for the system's own default device. The tests use it both as a stored id and
// as the result expected when nothing attached matches.
const QString kDefault = QStringLiteral("__system_default__");

// The Rode's attached id contains usb-Rode-00, so a stored usb-Rode-01 or usb-Rode-07 can reach it
// by name alone.
std::vector<AudioDevice> microphones()
{
    return {{"alsa_input.usb-Rode-00.analog-stereo", "Rode NT-USB", 2, 0},
            {"alsa_input.pci-0000_00_1f.3.analog-stereo", "Built-in Audio", 2, 0}};
}

// Each test gets a new fixture, so its settings file lies in a temporary directory of its own and
// starts out absent.
class SettingsFile : public ::testing::Test {
protected:
    QString path() const { return m_dir.filePath(QStringLiteral("torvane.ini")); }
    // Writes raw bytes, which lets a test hold lines that QSettings would not produce itself.
    // QFile closes at the end of the function, so the contents are on disk before a QSettings
    // reads them. A failed assertion leaves this function but not the calling test.
    void write(const QByteArray &contents)
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    // QSettings can be neither copied nor moved; returning the temporary directly builds it in the
    // caller.
    QSettings open() const { return QSettings(path(), QSettings::IniFormat); }

    QTemporaryDir m_dir;
};

}  // namespace

TEST(SettingsPersistenceDeviceTests, MatchesByIdThenByNameElseTheSystemDefault)
{
    struct Case {
        const char *what;
        std::optional<QString> id;
        std::optional<QString> name;
        QString expected;
    };
    // Rows run from no id, through a match by id, to a match by name. For the moved port,
    // usb-Rode-01 equals neither attached id, then "Rode NT-USB" matches the first device, so
    // usb-Rode-00 comes back. QString() is a name that is present but empty, unlike std::nullopt.
    const std::vector<Case> cases = {
        {"no id", std::nullopt, QStringLiteral("Rode NT-USB"), kDefault},
        {"system default", kDefault, std::nullopt, kDefault},
        {"attached id", QStringLiteral("alsa_input.usb-Rode-00.analog-stereo"), std::nullopt,
         QStringLiteral("alsa_input.usb-Rode-00.analog-stereo")},
        {"id wins over a name of another device", QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo"),
         QStringLiteral("Rode NT-USB"), QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo")},
        {"moved port: the name finds it", QStringLiteral("alsa_input.usb-Rode-01.analog-stereo"),
         QStringLiteral("Rode NT-USB"), QStringLiteral("alsa_input.usb-Rode-00.analog-stereo")},
        {"unknown id and name", QStringLiteral("gone"), QStringLiteral("Gone Mic"), kDefault},
        {"unknown id, no name", QStringLiteral("gone"), std::nullopt, kDefault},
        {"empty name matches nothing", QStringLiteral("gone"), QString(), kDefault},
        {"name match is case-sensitive", QStringLiteral("gone"), QStringLiteral("rode nt-usb"), kDefault},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SettingsPersistence::resolveAudioDeviceId(c.id, c.name, microphones()), c.expected) << c.what;
    // With no devices attached, even a name known elsewhere falls back to the system default.
    EXPECT_EQ(SettingsPersistence::resolveAudioDeviceId(QStringLiteral("any"), QStringLiteral("Rode NT-USB"), {}),
              kDefault);
}

TEST_F(SettingsFile, StoredTextsLoadByTheirRules)
{
    // QSettings reads keys under [General] without a group prefix. The blank phrase is quoted
    // because unquoted spaces around a value are dropped.
    write("[General]\n"
          "torvane.voiceMode=pushToTalk\n"
          "torvane.language=ja\n"
          "torvane.wakeWordPhrase=\"   \"\n"
          "torvane.model=gemini-other\n"
          "torvane.voiceName=Kore\n"
          "torvane.audio.inputDeviceID=alsa_input.usb-Rode-07.analog-stereo\n"
          "torvane.audio.inputDeviceName=Rode NT-USB\n"
          "torvane.audio.outputDeviceID=alsa_output.gone\n");
    SettingsViewState settings;
    // The attached devices must be known before the load, which resolves the stored ids against
    // them.
    settings.setInputDevices(microphones());
    const QSettings store = open();
    SettingsPersistence::load(store, settings);

    EXPECT_EQ(settings.voiceMode(), VoiceModeOption::pushToTalk);
    EXPECT_EQ(settings.language(), LanguageOption::ja);
    EXPECT_EQ(settings.wakeWordPhrase(), "   ");  // spaces count as a text
    EXPECT_EQ(settings.modelName(), "gemini-other");
    EXPECT_EQ(settings.voiceName(), "Kore");
    // The stored usb-Rode-07 is not attached, so the stored name leads to usb-Rode-00.
    EXPECT_EQ(settings.inputDeviceId(), QStringLiteral("alsa_input.usb-Rode-00.analog-stereo"));
    EXPECT_EQ(settings.outputDeviceId(), kDefault);
    // Loading writes nothing back: the unattached device stays remembered.
    EXPECT_EQ(open().value("torvane.audio.outputDeviceID").toString(), QStringLiteral("alsa_output.gone"));
    // The view state now holds usb-Rode-00 while the file keeps usb-Rode-07, so the next load
    // matches afresh.
    EXPECT_EQ(open().value("torvane.audio.inputDeviceID").toString(),
              QStringLiteral("alsa_input.usb-Rode-07.analog-stereo"));
}

TEST_F(SettingsFile, AHandEditedFileWithWrongTypesOrValuesKeepsTheDefaults)
{
    // WakeWord differs from wakeWord in case. An unquoted comma turns a value into a string list,
    // and the @ forms give a variant, a byte array or an invalid value instead of a plain string.
    // The doubled backslashes reach the file as single ones. The last section yields the key
    // torvane/voiceMode, which is not torvane.voiceMode.
    write("[General]\n"
          "torvane.voiceMode=WakeWord\n"
          "torvane.language=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n"
          "torvane.wakeWordPhrase=hey, you\n"
          "torvane.model=\n"
          "torvane.voiceName=@ByteArray(Kore)\n"
          "torvane.audio.inputDeviceID=@Variant(\\0\\0\\0\\x1\\x1)\n"
          "torvane.audio.outputDeviceID=1, 2\n"
          "torvane.audio.outputDeviceName=@Invalid()\n"
          "garbage line without equals\n"
          "[torvane]\nvoiceMode=wakeWord\n");
    SettingsViewState settings;
    settings.setInputDevices(microphones());
    const QSettings store = open();
    SettingsPersistence::load(store, settings);

    // An untouched object supplies the expected values, so a changed default needs no edit here.
    const SettingsViewState defaults;
    EXPECT_EQ(settings.voiceMode(), defaults.voiceMode());
    EXPECT_EQ(settings.language(), defaults.language());
    EXPECT_EQ(settings.wakeWordPhrase(), defaults.wakeWordPhrase());
    EXPECT_EQ(settings.modelName(), SettingsViewState::kDefaultModelName);
    EXPECT_EQ(settings.voiceName(), defaults.voiceName());
    EXPECT_EQ(settings.inputDeviceId(), kDefault);
    EXPECT_EQ(settings.outputDeviceId(), kDefault);
}

TEST_F(SettingsFile, AnUnknownLanguageTextReadsAsSimplifiedChinese)
{
    write("[General]\ntorvane.language=en-us\n");
    SettingsViewState settings;
    // French is set first so that Simplified Chinese can only come from the load: an unknown text
    // replaces the current language instead of leaving it alone.
    settings.setLanguage(LanguageOption::fr);
    const QSettings store = open();
    SettingsPersistence::load(store, settings);
    EXPECT_EQ(settings.language(), LanguageOption::zhCN);
}

TEST_F(SettingsFile, StoresRawValuesAndTheDeviceNameAlongsideItsId)
{
    {
        // Leaving the block destroys this QSettings, which writes pending changes out before the
        // file is opened again.
        QSettings store = open();
        SettingsPersistence::storeVoiceMode(store, VoiceModeOption::wakeWord);
        SettingsPersistence::storeLanguage(store, LanguageOption::zhCN);
        SettingsPersistence::storeWakeWordPhrase(store, "Hey Torvane");
        // Only the id is passed; the name stored beside it is looked up in the device list.
        SettingsPersistence::storeInputDevice(store, QStringLiteral("alsa_input.usb-Rode-00.analog-stereo"),
                                              microphones());
        // Stores a name first, so that the next call has one to remove.
        SettingsPersistence::storeOutputDevice(store, QStringLiteral("alsa_output.x"),
                                               {{"alsa_output.x", "Desk", 0, 2}});
        SettingsPersistence::storeOutputDevice(store, kDefault, {{"alsa_output.x", "Desk", 0, 2}});
    }
    const QSettings store = open();
    EXPECT_EQ(store.value("torvane.voiceMode").toString(), QStringLiteral("wakeWord"));
    // The stored text is a language tag, not the enumerator's name.
    EXPECT_EQ(store.value("torvane.language").toString(), QStringLiteral("zh-Hans"));
    EXPECT_EQ(store.value("torvane.wakeWordPhrase").toString(), QStringLiteral("Hey Torvane"));
    EXPECT_EQ(store.value("torvane.audio.inputDeviceID").toString(),
              QStringLiteral("alsa_input.usb-Rode-00.analog-stereo"));
    EXPECT_EQ(store.value("torvane.audio.inputDeviceName").toString(), QStringLiteral("Rode NT-USB"));
    EXPECT_EQ(store.value("torvane.audio.outputDeviceID").toString(), kDefault);
    // The system default has no name; a stale one must not pull in the old device.
    EXPECT_FALSE(store.contains("torvane.audio.outputDeviceName"));

    // Loading into a fresh object shows that the stored texts are ones the loader accepts.
    SettingsViewState settings;
    settings.setInputDevices(microphones());
    SettingsPersistence::load(store, settings);
    EXPECT_EQ(settings.voiceMode(), VoiceModeOption::wakeWord);
    EXPECT_EQ(settings.wakeWordPhrase(), "Hey Torvane");
    EXPECT_EQ(settings.inputDeviceId(), QStringLiteral("alsa_input.usb-Rode-00.analog-stereo"));
}
