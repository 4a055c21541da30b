#include "player/streamclock.h"
#include "usersession.h"

#include <QtTest>
#include <QtWidgets>

namespace {

constexpr gint64 second = GST_SECOND;

enum class Field { Window, Url, Speed, DateTime };

QWidget *fieldOf(Session &session, Field field)
{
    switch (field) {
    case Field::Window:
        return session.controls.playPauseButton;
    case Field::Url:
        return session.controls.urlEdit;
    case Field::Speed:
        return session.controls.speedBox;
    case Field::DateTime:
        return session.controls.positionEdit;
    }
    return nullptr;
}

QStringList snapshotsIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("snapshot-*")}, QDir::Files | QDir::Hidden);
}

// Runs in another current folder, and goes back to the one before.
class CurrentFolder
{
public:
    explicit CurrentFolder(const QString &folder)
        : previous(QDir::currentPath())
    {
        QDir::setCurrent(folder);
    }
    ~CurrentFolder() { QDir::setCurrent(previous); }

private:
    QString previous;
};

} // namespace

Q_DECLARE_METATYPE(Field)
Q_DECLARE_METATYPE(Qt::Key)

// Going through a recording as people do: the keys of desktop players, and a snapshot of the
// frame on screen.
class tst_FrameReview : public QObject
{
    Q_OBJECT

private slots:
    void keys_data();
    void keys();
    void snapshotSavesTheFrame();
    void snapshotThatCannotBeWritten();
    void snapshotWithoutFrame();
};

void tst_FrameReview::keys_data()
{
    QTest::addColumn<Field>("focus");
    QTest::addColumn<Qt::Key>("key");
    QTest::addColumn<QString>("line"); // the first log line of the key's slot
    QTest::addColumn<bool>("fires");

    QTest::newRow("Space: pause") << Field::Window << Qt::Key_Space << "toggle: play --> pause" << true;
    QTest::newRow("Right: + 10s") << Field::Window << Qt::Key_Right << "[seekForward10] seek called" << true;
    QTest::newRow("Left: - 10s") << Field::Window << Qt::Key_Left << "[seekBackward10] seek called" << true;
    QTest::newRow(".: next frame") << Field::Window << Qt::Key_Period << "Next frame (forward)" << true;
    QTest::newRow("S: snapshot") << Field::Window << Qt::Key_S << "Snapshot" << true;
    QTest::newRow("Space in the URL") << Field::Url << Qt::Key_Space << "toggle: play --> pause" << false;
    QTest::newRow("S in the URL") << Field::Url << Qt::Key_S << "Snapshot" << false;
    QTest::newRow("Left in the URL") << Field::Url << Qt::Key_Left << "[seekBackward10] seek called" << false;
    QTest::newRow(". in the speed") << Field::Speed << Qt::Key_Period << "Next frame (forward)" << false;
    QTest::newRow("Right in the date and time")
        << Field::DateTime << Qt::Key_Right << "[seekForward10] seek called" << false;
}

void tst_FrameReview::keys()
{
    QFETCH(Field, focus);
    QFETCH(Qt::Key, key);
    QFETCH(QString, line);
    QFETCH(bool, fires);

    QTemporaryDir folder;
    const CurrentFolder inFolder(folder.path());
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + second / 2; }));
    QWidget *target = fieldOf(session, focus);
    target->setFocus();
    QTRY_VERIFY(target->hasFocus());

    LogCapture log;
    QTest::keyClick(target, key);
    const QStringList lines = log.debugLines();
    if (fires) {
        QVERIFY2(!lines.isEmpty() && lines.first() == line, qPrintable(lines.join(QLatin1Char('\n'))));
    } else {
        // The field kept the key for itself, and the stream plays on.
        QVERIFY2(!lines.contains(line), qPrintable(lines.join(QLatin1Char('\n'))));
        QVERIFY(session.player.isPlaying());
    }
}

void tst_FrameReview::snapshotSavesTheFrame()
{
    QTemporaryDir folder;
    const CurrentFolder inFolder(folder.path());
    Session session({QStringLiteral("--duration"), QStringLiteral("30"), QStringLiteral("--width"),
                     QStringLiteral("640"), QStringLiteral("--height"), QStringLiteral("360")});
    QVERIFY(session.open());
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + 2 * second; }));
    session.click(session.controls.playPauseButton);
    QTRY_COMPARE_WITH_TIMEOUT(session.requests("PAUSE").size(), 1, userTimeout);
    const gint64 shown = session.position();

    LogCapture log;
    session.click(session.controls.snapshotButton);
    const QStringList saved = snapshotsIn(folder.path());
    QCOMPARE(saved.size(), 1);
    const QString path = QDir(folder.path()).absoluteFilePath(saved.first());
    QCOMPARE(log.debugLines(), QStringList({"Snapshot", "    Saved " + path}));

    // Named by the frame's time, within the paused label's reach of it.
    const QRegularExpressionMatch name
        = QRegularExpression(QStringLiteral("^snapshot-(\\d{8}T\\d{6}\\.\\d{3})Z\\.png$")).match(saved.first());
    QVERIFY2(name.hasMatch(), qPrintable(saved.first()));
    QDateTime taken = QDateTime::fromString(name.captured(1), QStringLiteral("yyyyMMddTHHmmss.zzz"));
    taken.setTimeSpec(Qt::UTC);
    const std::optional<gint64> takenAt = streamClockFromDateTime(taken);
    QVERIFY(takenAt);
    QVERIFY2(qAbs(*takenAt - shown) < second / 2, qPrintable(QStringLiteral("%1 against %2").arg(*takenAt).arg(shown)));

    // The stream's own size, not the window's, with the picture in it.
    const QImage image(path);
    QCOMPARE(image.size(), QSize(640, 360));
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 8)
        for (int x = 0; x < image.width(); x += 8)
            colours.insert(image.pixel(x, y));
    QVERIFY2(colours.size() >= 8, qPrintable(QString::number(colours.size())));
}

void tst_FrameReview::snapshotThatCannotBeWritten()
{
    QTemporaryDir parent;
    const QString gone = parent.filePath(QStringLiteral("gone"));
    QVERIFY(QDir().mkpath(gone));
    const CurrentFolder inFolder(gone);
    // The current folder goes away, as a removed drive's would: nothing can be written there.
    QVERIFY(QDir(gone).removeRecursively());
    Session session;
    QVERIFY(session.open());
    QVERIFY(session.play());
    QVERIFY(session.waitForPosition([](gint64 now) { return now >= archiveStart + second / 2; }));

    LogCapture log;
    session.click(session.controls.snapshotButton);
    const QStringList lines = log.debugLines();
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.first(), QStringLiteral("Snapshot"));
    QVERIFY2(lines.last().startsWith(QStringLiteral("    Could not save the snapshot to ")), qPrintable(lines.last()));
    // Nothing half-written anywhere.
    QVERIFY(QDir(parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    QVERIFY(session.player.isPlaying());
}

void tst_FrameReview::snapshotWithoutFrame()
{
    QTemporaryDir folder;
    const CurrentFolder inFolder(folder.path());
    VideoPlayer player;
    player.show();
    QVERIFY(QTest::qWaitForWindowExposed(&player));
    const PlayerControls controls(player);

    LogCapture log;
    QTest::mouseClick(controls.snapshotButton, Qt::LeftButton);
    QCOMPARE(log.debugLines(), QStringList({"Snapshot", "    No frame on screen, no snapshot taken."}));
    QVERIFY(snapshotsIn(folder.path()).isEmpty());
}

QTEST_MAIN(tst_FrameReview)
#include "tst_framereview.moc"
