// Proxies: their answers as the handshake reads them (hostile ones too), and
// the real window connecting through microsocks and tinyproxy, started here
// on free loopback ports.

#include "frmpellix.h"
#include "proxy.h"
#include "proxydialog.h"
#include "proxyprocess.h"
#include "tlspeer.h"
#include "transcriptlog.h"
#include "transcriptview.h"
#include "windowdriver.h"

#include <QAccessible>
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

class tst_Proxy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void answers_data();
    void answers();
    void urls_data();
    void urls();
    void dialogKeepsThePasswordHidden();
    void throughRealProxies_data();
    void throughRealProxies();

private:
    QTemporaryDir m_dir;
    testpeer::Listener m_target;
    quint16 m_closedPort = 0;    // nothing listens there
    quint16 m_forbiddenPort = 0; // tinyproxy is not told to allow it
    QProcess m_socks, m_socksUser, m_http, m_httpBasic;
    std::map<QString, quint16> m_ports;
};

void tst_Proxy::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(testtls::makeCertificates(m_dir.path()));
    m_closedPort = testpeer::unusedPort();
    m_forbiddenPort = testpeer::unusedPort();
    const QList<quint16> allowed{m_target.port(), m_closedPort};
    m_ports["socks"] = testproxy::startSocks(m_socks);
    m_ports["socks-user"] = testproxy::startSocks(m_socksUser, "alice", "s3cret");
    m_ports["http"] = testproxy::startHttp(m_http, m_dir.filePath("plain.conf"), allowed);
    m_ports["http-basic"] = testproxy::startHttp(m_httpBasic, m_dir.filePath("basic.conf"), allowed,
                                                 "alice", "s3cret");
    for (const auto& [name, port] : m_ports)
        QVERIFY2(port != 0, qPrintable(name + " did not start"));
}

void tst_Proxy::cleanupTestCase()
{
    for (QProcess* p : {&m_socks, &m_socksUser, &m_http, &m_httpBasic}) {
        p->kill();
        p->waitForFinished(2000);
    }
}

// What the proxy sends, as hex with spaces or as text after "t:"; "|" splits
// it into the pieces in which it arrives. Every row is fed once in those
// pieces and once a byte at a time.
void tst_Proxy::answers_data()
{
    QTest::addColumn<bool>("http");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("closes");   // the proxy closes after it
    QTest::addColumn<QString>("outcome"); // "open", or the failure
    QTest::addColumn<int>("left");      // bytes of the target's left unread

    QTest::newRow("socks5 open, the target's bytes after") << false
        << "05 00|05 00 00 01 7f 00 00 01 00 50 48 49" << false << "open" << 2;
    QTest::newRow("socks5 bound to a name")
        << false << "05 00|05 00 00 03 02 68 69 00 50 ff" << false << "open" << 1;
    QTest::newRow("socks5 bound to IPv6") << false << "05 00|05 00 00 04" + QString(" 00").repeated(15)
        + " 01 00 50" << false << "open" << 0;
    QTest::newRow("socks5 ruleset") << false << "05 00|05 02 00 01 00 00 00 00 00 00"
        << false << "the proxy refused: connection not allowed by ruleset" << 0;
    QTest::newRow("socks5 short refusal") << false << "05 00|05 04" << false
        << "the proxy cannot reach target.test: host unreachable" << 0;
    QTest::newRow("socks5 unknown code") << false << "05 00|05 63" << false
        << "the proxy refused: reply code 99" << 0;
    QTest::newRow("socks5 login chosen unoffered") << false << "05 02" << false
        << "the proxy wants a user name and password" << 0;
    QTest::newRow("socks5 answered in HTTP") << false << "t:HTTP/1.0 400" << false
        << "the proxy's answer is not SOCKS5" << 0;
    QTest::newRow("socks5 address type 7") << false << "05 00|05 00 00 07 00 00" << false
        << "the proxy's answer is not SOCKS5" << 0;
    QTest::newRow("socks5 truncated") << false << "05 00|05 00 00 01 7f" << true
        << "the proxy closed the connection before its answer was whole" << 0;
    QTest::newRow("http open, the target's bytes after") << true
        << "t:HTTP/1.1 200 Connection established\r\n\r|\nSSH-2.0" << false << "open" << 7;
    QTest::newRow("http 502 without words") << true << "t:HTTP/1.1 502\r\n\r\n" << false
        << "the proxy cannot reach target.test: 502 Bad Gateway" << 0;
    QTest::newRow("http words with escapes") << true << "t:HTTP/1.1 403 a\x1b[2Jb\r\n\r\n"
                                             << false << "the proxy refused: 403 a?[2Jb" << 0;
    QTest::newRow("http garbage") << true << "t:SSH-2.0-OpenSSH\r\n" << false
                                  << "the proxy's answer is not HTTP" << 0;
    QTest::newRow("http no status") << true << "t:HTTP/1.1 OK\r\n\r\n" << false
                                    << "the proxy's answer is not HTTP" << 0;
    QTest::newRow("http oversized") << true << "t:HTTP/1.1 200 OK\r\nX: " + QString(20000, 'a')
                                    << false << "the proxy's answer is too long" << 0;
}

void tst_Proxy::answers()
{
    QFETCH(bool, http);
    QFETCH(QString, answer);
    QFETCH(bool, closes);
    QFETCH(QString, outcome);
    QFETCH(int, left);
    const bool text = answer.startsWith("t:");
    QList<QByteArray> pieces;
    for (const QString& piece : answer.mid(text ? 2 : 0).split('|'))
        pieces.append(text ? piece.toLatin1() : QByteArray::fromHex(piece.toLatin1()));
    ProxySettings proxy;
    proxy.kind = http ? ProxySettings::Kind::Http : ProxySettings::Kind::Socks5;
    for (const bool byteByByte : {false, true}) {
        ProxyHandshake handshake(proxy, "target.test", 80);
        QByteArray unread;
        for (QByteArray piece : pieces) {
            if (byteByByte && piece.size() > 1) {
                // Each byte once it arrives, the unread ones offered again.
                for (char c : piece) {
                    unread += c;
                    unread.remove(0, handshake.take(unread));
                }
                continue;
            }
            unread += piece;
            unread.remove(0, handshake.take(unread));
        }
        if (closes)
            handshake.closedEarly();
        const bool open = handshake.step() == ProxyHandshake::Step::Open;
        QCOMPARE(open ? "open" : handshake.failure(), outcome);
        if (handshake.step() == ProxyHandshake::Step::Open)
            QCOMPARE(unread.size(), left);
    }
}

void tst_Proxy::urls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown"); // displayUrl(), or the error

    QTest::newRow("socks5h, default port") << "socks5h://proxy.test" << "socks5://proxy.test:1080";
    QTest::newRow("http, encoded login") << "http://al%40ce:p%3As@[::1]:3128"
                                         << "http://al%40ce@[::1]:3128";
    QTest::newRow("other scheme") << "https://u:hunter2@h:1"
                                  << "the proxy must be socks5:// or http://, not https://";
    QTest::newRow("no scheme") << "h:1080" << "a proxy is socks5://[USER:PASS@]HOST:PORT or "
                                              "http://[USER:PASS@]HOST:PORT";
    QTest::newRow("a path") << "http://u:hunter2@h:1/x"
                            << "the proxy's URL has a path; only HOST:PORT is wanted";
    QTest::newRow("password alone") << "socks5://:hunter2@h"
                                    << "the proxy's URL has a password but no user name";
}

void tst_Proxy::urls()
{
    QFETCH(QString, url);
    QFETCH(QString, shown);
    QString error;
    const std::optional<ProxySettings> proxy = ProxySettings::parse(url, &error);
    QCOMPARE(proxy ? proxy->displayUrl() : error, shown);
    QVERIFY(!error.contains("hunter2"));
}

// The password shown to nobody, and the one typed in its box the one sent.
void tst_Proxy::dialogKeepsThePasswordHidden()
{
    ProxyDialog dialog(ProxySettings::parse("http://alice:hunter2@127.0.0.1:3128"));
    dialog.show();
    QCOMPARE(dialog.url->text(), "http://alice@127.0.0.1:3128");
    const QAccessibleInterface* box = QAccessible::queryAccessibleInterface(dialog.password);
    QVERIFY(box && !box->text(QAccessible::Value).contains("hunter2"));
    dialog.url->setText("socks5://bob:old@127.0.0.1:1080");
    dialog.password->setText("new");
    dialog.accept();
    QCOMPARE(dialog.proxy()->password, "new");
}

void tst_Proxy::throughRealProxies_data()
{
    QTest::addColumn<QString>("proxy"); // a started proxy's name, or "stalls"
    QTest::addColumn<QString>("login"); // USER:PASS@, or empty
    QTest::addColumn<QString>("target"); // "served", "closed" or "forbidden"
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("line"); // %1: the proxy's port

    const QString connected = "Connected to: localhost through the proxy 127.0.0.1 port %1";
    const QString failed = "Failed connection to: localhost through the proxy 127.0.0.1 port %1: ";
    QTest::newRow("socks5") << "socks" << "" << "served" << false << connected;
    QTest::newRow("socks5 with a user") << "socks-user" << "alice:s3cret@" << "served" << false << connected;
    QTest::newRow("socks5 over TLS") << "socks-user" << "alice:s3cret@" << "served" << true << connected;
    QTest::newRow("socks5 wrong password") << "socks-user" << "alice:wr0ng@" << "served" << false
        << failed + "the proxy refused the user name and password";
    QTest::newRow("socks5 no user") << "socks-user" << "" << "served" << false
        << failed + "the proxy wants a user name and password";
    QTest::newRow("socks5 target closed") << "socks" << "" << "closed" << false
        << failed + "the proxy cannot reach localhost: connection refused";
    QTest::newRow("http") << "http" << "" << "served" << false << connected;
    QTest::newRow("http with Basic") << "http-basic" << "alice:s3cret@" << "served" << false << connected;
    QTest::newRow("http over TLS") << "http-basic" << "alice:s3cret@" << "served" << true << connected;
    QTest::newRow("http wrong password") << "http-basic" << "alice:wr0ng@" << "served" << false
        << failed + "the proxy refused the user name and password";
    QTest::newRow("http no user") << "http-basic" << "" << "served" << false
        << failed + "the proxy wants a user name and password";
    QTest::newRow("http forbidden port") << "http" << "" << "forbidden" << false
        << failed + "the proxy refused: 403 Access violation";
    QTest::newRow("http target closed") << "http" << "" << "closed" << false
        << failed + "the proxy refused: 500 Unable to connect";
    QTest::newRow("a proxy that stalls") << "stalls" << "" << "served" << false
        << failed + "the proxy did not answer in time";
}

void tst_Proxy::throughRealProxies()
{
    QFETCH(QString, proxy);
    QFETCH(QString, login);
    QFETCH(QString, target);
    QFETCH(bool, tls);
    QFETCH(QString, line);

    frmPellix window(testwindow::loopbackHooks());
    ConnectionControl& control = window.connection();
    const QString log = m_dir.filePath(QString(QTest::currentDataTag()) + ".log");
    window.startLog(TranscriptLog::open(log, nullptr));
    testpeer::Listener silent; // accepts in the kernel, never answers
    const quint16 proxyPort = proxy == "stalls" ? silent.port() : m_ports.at(proxy);
    control.setConnectTimeLimit(proxy == "stalls" ? 300ms : 5000ms);
    control.setProxy(ProxySettings::parse((proxy.startsWith("http") ? "http://" : "socks5://")
                                          + login + "127.0.0.1:" + QString::number(proxyPort)));
    control.setTlsSettings({m_dir.filePath("ca.pem"), {}, {}, false});
    window.chkTls->setChecked(tls);
    window.show();
    const quint16 port = target == "served" ? m_target.port()
                       : target == "closed" ? m_closedPort : m_forbiddenPort;
    const bool opens = line.startsWith("Connected");
    // The target greets at once: its first bytes may ride with the proxy's answer.
    std::future<std::pair<bool, testtls::Peer>> served;
    std::future<testpeer::Peer> plain;
    if (opens && tls)
        served = testtls::serveOnce(m_target, m_dir.filePath("good.pem"), m_dir.filePath("good.key"));
    else if (opens)
        plain = std::async(std::launch::async, [this] {
            testpeer::Peer p = m_target.accept();
            p.send("hello\r\n");
            return p;
        });
    window.txtHostConn->setText("localhost");
    window.txtPortConn->setText(QString::number(port));
    QTest::mouseClick(window.cmdConnetti, Qt::LeftButton);

    const QString transcript = window.txtDati->plainText();
    QVERIFY2(transcript.contains(line.arg(proxyPort) + "\r\n"), qPrintable(transcript));
    QCOMPARE(control.connState(), opens ? ConnectionControl::stateConnected
                                        : ConnectionControl::stateIdle);
    if (opens && tls) {
        auto [ok, peer] = served.get();
        QVERIFY(ok);
        QCOMPARE(peer.serverName(), "localhost");
        QVERIFY(transcript.contains("Verified: the certificate is trusted"));
        QTest::keyClicks(window.txtDati, "hi");
        QCOMPARE(peer.read(2), QByteArray("hi"));
    } else if (opens) {
        testpeer::Peer peer = plain.get();
        for (int i = 0; i < 100 && !window.txtDati->plainText().contains("hello"); ++i) {
            QTest::qWait(20);
            control.tmrReceive_Timer();
        }
        QVERIFY(window.txtDati->plainText().endsWith(line.arg(proxyPort) + "\r\nhello\r\n"));
        QTest::keyClicks(window.txtDati, "hi");
        QCOMPARE(peer.read(2), QByteArray("hi"));
    }
    QTest::mouseClick(window.cmdDisconnect, Qt::LeftButton);
    QFile written(log);
    const QByteArray logged = written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
    QVERIFY(logged.contains(line.arg(proxyPort).toUtf8()));
    for (const QByteArray secret : {"s3cret", "wr0ng"})
        QVERIFY(!logged.contains(secret) && !window.txtDati->plainText().contains(secret));
}

QTEST_MAIN(tst_Proxy)
#include "tst_proxy.moc"
