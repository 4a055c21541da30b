#include "pipeline/urlmask.h"

#include <QtTest>

class tst_UrlMask : public QObject
{
    Q_OBJECT

private slots:
    void maskPassword_data();
    void maskPassword();
};

void tst_UrlMask::maskPassword_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("logged");

    QTest::newRow("no user") << "rtsp://127.0.0.1/replay/RI1_CAM-1-VIDEO-1"
                             << "rtsp://127.0.0.1/replay/RI1_CAM-1-VIDEO-1";
    QTest::newRow("user and password") << "rtsp://admin:s3cret@127.0.0.1:8554/replay/x"
                                       << "rtsp://admin:***@127.0.0.1:8554/replay/x";
    QTest::newRow("user only") << "rtsp://admin@127.0.0.1/replay/x"
                               << "rtsp://admin@127.0.0.1/replay/x";
    QTest::newRow("empty password") << "rtsp://admin:@127.0.0.1/x"
                                    << "rtsp://admin:***@127.0.0.1/x";
    QTest::newRow("at sign in password") << "rtsp://admin:p@ss@127.0.0.1/x"
                                         << "rtsp://admin:***@127.0.0.1/x";
    QTest::newRow("colon in password") << "rtsp://admin:a:b@127.0.0.1/x"
                                       << "rtsp://admin:***@127.0.0.1/x";
    QTest::newRow("at sign in path only") << "rtsp://127.0.0.1:554/a:b@c"
                                          << "rtsp://127.0.0.1:554/a:b@c";
    QTest::newRow("no path") << "rtsp://u:pw@127.0.0.1"
                             << "rtsp://u:***@127.0.0.1";
    QTest::newRow("no scheme") << "u:pw@127.0.0.1/x"
                               << "u:***@127.0.0.1/x";
    // The field logs every keystroke, so a password is logged before its '@' is typed.
    QTest::newRow("password being typed") << "rtsp://admin:s3c"
                                          << "rtsp://admin:***";
    QTest::newRow("port") << "rtsp://127.0.0.1:8554"
                          << "rtsp://127.0.0.1:8554";
    QTest::newRow("IPv6 host and port") << "rtsp://[::1]:8554/x"
                                        << "rtsp://[::1]:8554/x";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("not a url") << "not a url"
                               << "not a url";
}

void tst_UrlMask::maskPassword()
{
    QFETCH(QString, url);
    QFETCH(QString, logged);
    QCOMPARE(::maskPassword(url), logged);
}

QTEST_APPLESS_MAIN(tst_UrlMask)
#include "tst_urlmask.moc"
