#include "stallingproxy.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <future>
#include <limits>

namespace {

// Splits what a client sends into RTSP requests and interleaved packets ("$", channel, length).
// Returns the size of the first whole message, 0 until one has come in full.
int messageSize(const QByteArray &bytes)
{
    // The length is big-endian and leaves out the four bytes before the data: length bytes 1 and 2
    // mean 258, so 262 in all.
    if (bytes.startsWith('$'))
        return bytes.size() >= 4 ? 4 + (quint8(bytes[2]) << 8 | quint8(bytes[3])) : 0;
    const int headerEnd = bytes.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return 0;
    int bodySize = 0;
    for (const QByteArray &line : bytes.left(headerEnd).split('\n'))
        if (line.toLower().startsWith("content-length:"))
            bodySize = line.mid(15).trimmed().toInt();
    const int size = headerEnd + 4 + bodySize;
    return bytes.size() >= size ? size : 0;
}

// The answer without the description's range lines.
QByteArray withoutRange(const QByteArray &answer)
{
    const int headerEnd = answer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return answer;
    QList<QByteArray> body = answer.mid(headerEnd + 4).split('\n');
    body.erase(
        std::remove_if(body.begin(), body.end(), [](const QByteArray &line) { return line.startsWith("a=range:"); }),
        body.end());
    const QByteArray description = body.join('\n');
    QList<QByteArray> header = answer.left(headerEnd).split('\n');
    for (QByteArray &line : header) {
        if (line.toLower().startsWith("content-length:"))
            line = "Content-Length: " + QByteArray::number(description.size()) + (line.endsWith('\r') ? "\r" : "");
    }
    return header.join('\n') + "\r\n\r\n" + description;
}

} // namespace

StallingProxy::StallingProxy(quint16 port)
    : serverPort(port)
{
    std::promise<quint16> bound;
    // With no receiver object, this runs on the thread that emits started, the new one, so the
    // server and its sockets belong there.
    QObject::connect(&thread, &QThread::started, [this, &bound] {
        server = new QTcpServer;
        QObject::connect(&thread, &QThread::finished, [this] {
            links.clear();
            delete server;
        });
        server->listen(QHostAddress::LocalHost, 0);
        QObject::connect(server, &QTcpServer::newConnection, server, [this] { accept(); });
        bound.set_value(server->serverPort());
    });
    thread.start();
    // Waiting here keeps the promise alive while the other thread uses it, and means port() is
    // valid once the constructor returns.
    listenPort = bound.get_future().get();
}

StallingProxy::~StallingProxy()
{
    thread.quit();
    thread.wait();
}

void StallingProxy::accept()
{
    while (QTcpSocket *client = server->nextPendingConnection()) {
        auto *upstream = new QTcpSocket(client);
        upstream->connectToHost(QHostAddress::LocalHost, serverPort);
        upstream->waitForConnected(5000);
        const QMutexLocker lock(&mutex);
        links.push_back(
            std::make_unique<Link>(Link{client, upstream, connectionsSeen, {}, {}, false, -1, false, 0, false, {}}));
        Link &link = *links.back();
        if (connectionsSeen >= cuttingFrom)
            link.cutAfter = cutBytes;
        link.withoutRange = connectionsSeen >= rangesLeftOutFrom;
        ++connectionsSeen;
        QObject::connect(client, &QTcpSocket::readyRead, client, [this, &link] { forward(link); });
        QObject::connect(upstream, &QTcpSocket::readyRead, client, [this, &link] { passBack(link); });
        QObject::connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        QObject::connect(client, &QTcpSocket::disconnected, client, [this, connection = link.connection] {
            const QMutexLocker closing(&mutex);
            closed.push_back(connection);
        });
    }
}

void StallingProxy::forward(Link &link)
{
    link.pending += link.client->readAll();
    while (const int size = messageSize(link.pending)) {
        const QByteArray message = link.pending.left(size);
        link.pending.remove(0, size);
        if (!message.startsWith('$')) {
            const QString method = QString::fromLatin1(message.left(message.indexOf(' ')));
            const QMutexLocker lock(&mutex);
            if ((link.connection < stalling || link.connection >= stallingFrom) && method == QLatin1String("PLAY"))
                link.stalled = true;
            requestsSeen.push_back({link.connection, method, std::chrono::steady_clock::now(), !link.stalled});
        }
        if (link.stalled) {
            link.held += message;
        } else if (link.upstream->isOpen()) {
            link.upstream->write(message);
            link.playPassed = link.playPassed || message.startsWith("PLAY ");
        }
    }
}

void StallingProxy::passBack(Link &link)
{
    if (link.withoutRange && !link.playPassed) {
        link.fromServer += link.upstream->readAll();
        while (const int size = messageSize(link.fromServer)) {
            link.client->write(withoutRange(link.fromServer.left(size)));
            link.fromServer.remove(0, size);
        }
        return;
    }
    const QByteArray bytes = link.fromServer + link.upstream->readAll();
    link.fromServer.clear();
    if (link.cutAfter < 0 || !link.playPassed) {
        link.client->write(bytes);
        return;
    }
    const qint64 room = link.cutAfter - link.sentAfterPlay;
    if (bytes.size() < room) {
        link.sentAfterPlay += bytes.size();
        link.client->write(bytes);
        return;
    }
    link.client->write(bytes.left(int(room)));
    link.client->disconnectFromHost();
    link.upstream->abort();
}

std::vector<StallingProxy::Request> StallingProxy::requests() const
{
    const QMutexLocker lock(&mutex);
    return requestsSeen;
}

int StallingProxy::connections() const
{
    const QMutexLocker lock(&mutex);
    return connectionsSeen;
}

void StallingProxy::stopAnswering()
{
    const QMutexLocker lock(&mutex);
    stalling = connectionsSeen;
}

void StallingProxy::stopAnsweringAll()
{
    const QMutexLocker lock(&mutex);
    stalling = std::numeric_limits<int>::max();
}

void StallingProxy::stopAnsweringLater()
{
    const QMutexLocker lock(&mutex);
    stallingFrom = connectionsSeen;
}

std::vector<int> StallingProxy::closedConnections() const
{
    const QMutexLocker lock(&mutex);
    return closed;
}

void StallingProxy::cutAfterPlay(qint64 bytes)
{
    const QMutexLocker lock(&mutex);
    cutBytes = bytes;
    cuttingFrom = connectionsSeen;
}

void StallingProxy::leaveOutDescribedRanges()
{
    const QMutexLocker lock(&mutex);
    rangesLeftOutFrom = connectionsSeen;
}

void StallingProxy::answerAgain()
{
    QMetaObject::invokeMethod(
        server,
        [this] {
            const QMutexLocker lock(&mutex);
            stalling = 0;
            stallingFrom = std::numeric_limits<int>::max();
            for (const std::unique_ptr<Link> &link : links) {
                link->stalled = false;
                link->upstream->write(link->held);
                link->held.clear();
            }
        },
        Qt::BlockingQueuedConnection);
}
