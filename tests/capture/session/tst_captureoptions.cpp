#include "captureoptions.h"

#include <QProcess>
#include <QTest>

#include <initializer_list>
#include <utility>

class tst_CaptureOptions : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void noOptionsKeepInteractiveDefaults();
    void eachOptionIsTaken();
    void hotkeysAreRead_data();
    void hotkeysAreRead();
    void historyLimitIsRead_data();
    void historyLimitIsRead();
    void relayAddressesAreTaken_data();
    void relayAddressesAreTaken();
    void badValuesAreRefused_data();
    void badValuesAreRefused();
    void programExitsWithStatus2OnBadValue_data();
    void programExitsWithStatus2OnBadValue();
    void programPrintsHelpAndVersion();
};

namespace {
QStringList args(const QStringList &rest)
{
    return QStringList{QStringLiteral("capture_server")} + rest;
}
} // namespace

void tst_CaptureOptions::noOptionsKeepInteractiveDefaults()
{
    CaptureOptions options;
    QString message;
    QCOMPARE(parseCaptureOptions(args({}), options, message), OptionsResult::Run);
    QVERIFY(!options.port);
    QVERIFY(!options.area);
    QVERIFY(!options.fps);
    QVERIFY(!options.handler);
    QVERIFY(!options.start);
    QCOMPARE(options.frames, 0);
    QVERIFY(!options.cursor);
    QCOMPARE(options.viewerTimeoutSeconds, 10);
    QVERIFY(!options.webPort);
    QVERIFY(options.webToken.isEmpty());
    QVERIFY(!options.webLossless);
    QCOMPARE(options.bind, QHostAddress(QHostAddress::Any));
}

void tst_CaptureOptions::eachOptionIsTaken()
{
    CaptureOptions options;
    QString message;
    QCOMPARE(parseCaptureOptions(args({"--port", "4567", "--bind", "127.0.0.1", "--area", "-10,20,300,200",
                                       "--fps", "60", "--handler", "tcp", "--start", "--frames", "12",
                                       "--viewer-timeout", "3", "--cursor", "--web", "8080", "--web-token",
                                       "Secret_token-of-22chars", "--web-lossless", "--grabber", "Portal"}),
                                 options, message),
             OptionsResult::Run);
    QCOMPARE(options.port.value_or(-1), 4567);
    QCOMPARE(options.bind, QHostAddress(QStringLiteral("127.0.0.1")));
    QCOMPARE(options.area.value_or(QRect()), QRect(-10, 20, 300, 200));
    QCOMPARE(options.fps.value_or(-1), 60);
    QCOMPARE(options.handler.value_or(QString()), QStringLiteral("tcp"));
    QVERIFY(options.start);
    QCOMPARE(options.frames, 12);
    QVERIFY(options.cursor);
    QCOMPARE(options.viewerTimeoutSeconds, 3);
    QCOMPARE(options.webPort.value_or(-1), 8080);
    QCOMPARE(options.webToken, QStringLiteral("Secret_token-of-22chars"));
    QVERIFY(options.webLossless);
    QCOMPARE(options.grabber, QStringLiteral("portal"));

    QCOMPARE(parseCaptureOptions(args({"--port=0", "--handler=saver", "--fps=1"}), options, message), OptionsResult::Run);
    QCOMPARE(options.port.value_or(-1), 0);
    QCOMPARE(options.handler.value_or(QString()), QStringLiteral("saver"));
    QCOMPARE(options.fps.value_or(-1), 1);
    QVERIFY(!options.cursor);
    QCOMPARE(options.videoQuality, 23);
    QVERIFY(options.publishUrl.isEmpty());

    // The video handler's options; --publish picks the video handler by itself.
    QCOMPARE(parseCaptureOptions(args({"--video-quality", "18", "--video-preset", "Faster", "--publish",
                                       "rtmp://127.0.0.1/live/desk", "--no-file"}),
                                 options, message),
             OptionsResult::Run);
    QCOMPARE(options.handler.value_or(QString()), QStringLiteral("video"));
    QCOMPARE(options.videoQuality, 18);
    QCOMPARE(options.videoPreset, QStringLiteral("faster"));
    QCOMPARE(options.publishUrl, QStringLiteral("rtmp://127.0.0.1/live/desk"));
    QVERIFY(!options.videoFile);
    QVERIFY(options.grabber.isEmpty());
}

void tst_CaptureOptions::hotkeysAreRead_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<uint>("keysym");    // 0: none
    QTest::addColumn<uint>("modifiers"); // as the X server numbers them
    QTest::addColumn<QString>("text");
    const uint shift = 1, control = 4, alt = 8, super = 64;
    QTest::newRow("default Start/Stop") << QStringList{} << int(HotkeyAction::StartStop) << uint('r')
                                        << (control | alt | shift) << "Ctrl+Alt+Shift+R";
    QTest::newRow("default Mark") << QStringList{} << int(HotkeyAction::Mark) << uint('m') << (control | alt | shift)
                                  << "Ctrl+Alt+Shift+M";
    QTest::newRow("a letter: its unshifted keysym") << QStringList{"--hotkey-startstop", "Ctrl+Alt+R"}
                                                    << int(HotkeyAction::StartStop) << uint('r') << (control | alt)
                                                    << "Ctrl+Alt+R";
    QTest::newRow("lower case and any order") << QStringList{"--hotkey-pause", "shift+meta+f9"}
                                              << int(HotkeyAction::Pause) << 0xffc6u << (shift | super)
                                              << "Meta+Shift+F9";
    QTest::newRow("a named key") << QStringList{"--hotkey-mark", "Ctrl+Print"} << int(HotkeyAction::Mark) << 0xff61u
                                 << control << "Ctrl+Print";
    QTest::newRow("none turns one off") << QStringList{"--hotkey-pause", "none"} << int(HotkeyAction::Pause) << 0u
                                        << 0u << "none";
}

void tst_CaptureOptions::hotkeysAreRead()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(uint, keysym);
    QFETCH(uint, modifiers);
    QFETCH(QString, text);
    CaptureOptions options;
    QString message;
    QCOMPARE(parseCaptureOptions(args(arguments), options, message), OptionsResult::Run);
    QCOMPARE(options.hotkeys.size(), size_t(3));
    const Hotkey hotkey = options.hotkeys.at(HotkeyAction(action));
    QCOMPARE(hotkey.keysym, keysym);
    QCOMPARE(uint(hotkey.modifiers), modifiers);
    QCOMPARE(hotkey.text, text);
}

void tst_CaptureOptions::historyLimitIsRead_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<qint64>("bytes");
    QTest::newRow("not given: from the disk") << QStringList{} << qint64(0);
    QTest::newRow("megabytes") << QStringList{"--history-limit", "500M"} << qint64(500'000'000);
    QTest::newRow("gigabytes, lower case, with B") << QStringList{"--history-limit", "20gb"} << qint64(20'000'000'000);
    QTest::newRow("binary and a fraction") << QStringList{"--history-limit", "1.5GiB"} << qint64(1'610'612'736);
    QTest::newRow("plain bytes") << QStringList{"--history-limit", "1048576"} << qint64(1'048'576);
    QTest::newRow("terabytes, blanks") << QStringList{"--history-limit", " 2 T "} << qint64(2'000'000'000'000);
}

void tst_CaptureOptions::historyLimitIsRead()
{
    QFETCH(QStringList, arguments);
    QFETCH(qint64, bytes);
    CaptureOptions options;
    QString message;
    QCOMPARE(parseCaptureOptions(args(arguments), options, message), OptionsResult::Run);
    QCOMPARE(options.historyLimit, bytes);
}

void tst_CaptureOptions::relayAddressesAreTaken_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("rtmp with a name") << "rtmp://relay.example.org/live/desk";
    QTest::newRow("rtmp with a port") << "rtmp://127.0.0.1:1935/live/desk";
    QTest::newRow("rtmps") << "rtmps://relay.example.org:443/app/key-123_x?token=a%20b";
    QTest::newRow("scheme in capitals") << "RTMP://relay/live/desk";
    QTest::newRow("IPv6 in brackets") << "rtmp://[::1]:1935/live/desk";
    QTest::newRow("a user and password") << "rtmp://user:p%40ss@relay:1935/live/desk";
    QTest::newRow("srt with options") << "srt://127.0.0.1:9000?streamid=desk&latency=200000";
    QTest::newRow("srt to IPv6") << "srt://[2001:db8::1]:9000";
    QTest::newRow("the longest taken") << "rtmp://relay/live/" + QString(2048 - 18, QLatin1Char('k'));
}

void tst_CaptureOptions::relayAddressesAreTaken()
{
    QFETCH(QString, url);
    CaptureOptions options;
    QString message;
    QCOMPARE(parseCaptureOptions(args({"--publish", url}), options, message), OptionsResult::Run);
    QCOMPARE(options.publishUrl, url);
    QCOMPARE(options.handler.value_or(QString()), QStringLiteral("video"));
}

void tst_CaptureOptions::badValuesAreRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("named");
    QTest::newRow("port not a number") << QStringList{"--port", "http"} << "--port";
    QTest::newRow("port above 65535") << QStringList{"--port", "70000"} << "--port";
    QTest::newRow("negative port") << QStringList{"--port", "-1"} << "--port";
    QTest::newRow("bind not an address") << QStringList{"--bind", "everywhere"} << "--bind";
    QTest::newRow("area with three numbers") << QStringList{"--area", "0,0,640"} << "--area";
    QTest::newRow("area of zero width") << QStringList{"--area", "0,0,0,480"} << "--area";
    QTest::newRow("area not numbers") << QStringList{"--area", "a,b,c,d"} << "--area";
    QTest::newRow("fps zero") << QStringList{"--fps", "0"} << "--fps";
    QTest::newRow("fps above 60") << QStringList{"--fps", "61"} << "--fps";
    QTest::newRow("fps fractional") << QStringList{"--fps", "29.97"} << "--fps";
    QTest::newRow("unknown handler") << QStringList{"--handler", "ftp"} << "--handler";
    QTest::newRow("frames zero") << QStringList{"--frames", "0"} << "--frames";
    QTest::newRow("frames not a number") << QStringList{"--frames", "many"} << "--frames";
    QTest::newRow("viewer timeout zero") << QStringList{"--viewer-timeout", "0"} << "--viewer-timeout";
    QTest::newRow("viewer timeout above a day") << QStringList{"--viewer-timeout", "86401"} << "--viewer-timeout";
    QTest::newRow("web port above 65535") << QStringList{"--web", "65536"} << "--web";
    QTest::newRow("web port not a number") << QStringList{"--web", "yes"} << "--web";
    QTest::newRow("web token too short to be secret") << QStringList{"--web-token", "abc123abc123abc123abc"} << "--web-token";
    QTest::newRow("web token that breaks a link") << QStringList{"--web-token", "abc123abc123abc123abc&x=1"} << "--web-token";
    QTest::newRow("video quality above 51") << QStringList{"--video-quality", "52"} << "--video-quality";
    QTest::newRow("unknown x264 preset") << QStringList{"--video-preset", "warp"} << "--video-preset";
    QTest::newRow("publish without a scheme") << QStringList{"--publish", "localhost:1935"} << "--publish";
    // Only a relay's address: anything else would retry for ever, overwrite a file or stream to
    // whoever listens.
    for (const auto &[name, url] : std::initializer_list<std::pair<const char *, QString>>{
             {"publish with no host", "rtmp://"},
             {"publish with an empty host", "rtmp:///live/desk"},
             {"publish to port 0", "rtmp://127.0.0.1:0/live/desk"},
             {"publish to a port above 65535", "rtmp://127.0.0.1:99999/live/desk"},
             {"publish with an empty port", "rtmp://127.0.0.1:/live/desk"},
             {"publish with no scheme before ://", "://"},
             {"publish with an unclosed IPv6 bracket", "rtmp://[::1/live/desk"},
             {"publish to IPv6 without brackets", "rtmp://::1:1935/live/desk"},
             {"publish with a space", "rtmp://127.0.0.1/live/my desk"},
             {"publish with a newline", "rtmp://127.0.0.1/live/desk\nrtmp://other/live/x"},
             {"publish with a trailing newline", "rtmp://127.0.0.1/live/desk\n"},
             {"publish with an unknown protocol", "nosuchproto://127.0.0.1/live/desk"},
             {"publish over a file", "file:///tmp/precious.txt"},
             {"publish to any TCP listener", "tcp://127.0.0.1:9000"},
             {"publish over HTTP", "http://127.0.0.1/live"},
             {"publish with a URL of 100000 characters", "rtmp://127.0.0.1/live/" + QString(100000, QLatin1Char('k'))},
             {"publish to srt without a port", "srt://127.0.0.1"},
             {"publish to rtmp without an application", "rtmp://127.0.0.1:1935"},
             {"publish to rtmp without a stream key", "rtmp://127.0.0.1/live/"},
             {"publish to a host that is no name", "rtmp://relay..example/live/desk"},
             {"publish to a host with a bad character", "rtmp://a$b/live/desk"},
         })
        QTest::newRow(name) << QStringList{"--publish", url} << "--publish";
    QTest::newRow("publish with another handler") << QStringList{"--handler", "saver", "--publish", "rtmp://h/a/k"} << "--publish";
    QTest::newRow("no file and no relay") << QStringList{"--no-file"} << "--no-file";
    QTest::newRow("unknown grabber") << QStringList{"--grabber", "wayland"} << "--grabber";
    QTest::newRow("hotkey that is no key") << QStringList{"--hotkey-startstop", "Ctrl+Foo"} << "--hotkey-startstop";
    QTest::newRow("hotkey of two keys") << QStringList{"--hotkey-mark", "Ctrl+A, Ctrl+B"} << "--hotkey-mark";
    QTest::newRow("hotkey of modifiers alone") << QStringList{"--hotkey-pause", "Ctrl+Alt"} << "--hotkey-pause";
    QTest::newRow("one combination for two actions")
        << QStringList{"--hotkey-pause", "Ctrl+Alt+R", "--hotkey-mark", "alt+ctrl+r"} << "--hotkey-pause";
    QTest::newRow("an action given the default of another")
        << QStringList{"--hotkey-mark", "Ctrl+Alt+Shift+R"} << "--hotkey-startstop";
    QTest::newRow("history limit not a size") << QStringList{"--history-limit", "lots"} << "--history-limit";
    QTest::newRow("history limit of an unknown unit") << QStringList{"--history-limit", "5X"} << "--history-limit";
    QTest::newRow("history limit negative") << QStringList{"--history-limit", "-5G"} << "--history-limit";
    QTest::newRow("history limit zero") << QStringList{"--history-limit", "0"} << "--history-limit";
    QTest::newRow("history limit below a megabyte") << QStringList{"--history-limit", "999K"} << "--history-limit";
    QTest::newRow("history limit beyond any disk") << QStringList{"--history-limit", "99999999999T"} << "--history-limit";
    QTest::newRow("unknown option") << QStringList{"--colour", "red"} << "colour";
    QTest::newRow("value missing") << QStringList{"--fps"} << "fps";
    QTest::newRow("stray argument") << QStringList{"extra"} << "extra";
}

void tst_CaptureOptions::badValuesAreRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, named);
    CaptureOptions options;
    options.fps = 42;
    QString message;
    QCOMPARE(parseCaptureOptions(args(arguments), options, message), OptionsResult::Error);
    QVERIFY2(message.contains(named), qPrintable(message));
    // One line a person can read, whatever was given.
    QVERIFY2(!message.contains(QLatin1Char('\n')) && message.size() < 400, qPrintable(message.left(400)));
    QCOMPARE(options.fps.value_or(-1), 42); // nothing half-applied
}

void tst_CaptureOptions::programExitsWithStatus2OnBadValue_data()
{
    badValuesAreRefused_data();
}

void tst_CaptureOptions::programExitsWithStatus2OnBadValue()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, named);
    QProcess process;
    process.start(QStringLiteral(CAPTURE_SERVER_PATH), arguments);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    const QString error = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(error.contains(named), qPrintable(error));
    QVERIFY(process.readAllStandardOutput().isEmpty()); // nothing started
}

void tst_CaptureOptions::programPrintsHelpAndVersion()
{
    QProcess help;
    help.start(QStringLiteral(CAPTURE_SERVER_PATH), {QStringLiteral("--help")});
    QVERIFY(help.waitForFinished(20000));
    QCOMPARE(help.exitCode(), 0);
    const QString text = QString::fromLocal8Bit(help.readAllStandardOutput());
    for (const char *option : {"--port", "--bind", "--area", "--fps", "--handler", "--start", "--frames", "--viewer-timeout", "--web", "--web-token", "--web-lossless", "--video-quality", "--video-preset", "--publish", "--no-file"})
        QVERIFY2(text.contains(QLatin1String(option)), option);
    // The units of --area and why --port reaches further than the dialog.
    for (const char *part : {"logical pixels", "QT_SCALE_FACTOR=2", "1280x960", "0-65535", "0-65000"})
        QVERIFY2(text.contains(QLatin1String(part)), part);

    QProcess version;
    version.start(QStringLiteral(CAPTURE_SERVER_PATH), {QStringLiteral("--version")});
    QVERIFY(version.waitForFinished(20000));
    QCOMPARE(version.exitCode(), 0);
    QVERIFY(version.readAllStandardOutput().startsWith("capture_server "));
}

QTEST_GUILESS_MAIN(tst_CaptureOptions)
#include "tst_captureoptions.moc"
