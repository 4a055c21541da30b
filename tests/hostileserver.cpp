/*
 * Plays an RTSP server that hands every answer, and every interleaved packet, to functions that
 * may replace it. Bytes from either side gather in a link's buffers until messageSize() finds a
 * whole message; forward() then handles what the client sent, passBack() what the real server
 * sent, and both reply through send(). Sockets, timers and links belong to the server's own
 * thread, and the mutex guards only the list of methods that the test reads. The static helpers
 * take messages apart and rebuild them for the answer functions.
 */
#include "hostileserver.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <future>

HostileServer::HostileServer(Misbehaviour wanted)
    : misbehaviour(std::move(wanted))
{
    std::promise<quint16> bound;
    // A lambda connected without a context object runs on the thread that emits the signal. The
    // server is thus created on the new thread, and its sockets get their events there.
    QObject::connect(&thread, &QThread::started, [this, &bound] {
        server = new QTcpServer;
        // Also runs on the server's thread, just before it ends, because sockets have to be
        // deleted where they live. The links only point at sockets that the server owns.
        QObject::connect(&thread, &QThread::finished, [this] {
            links.clear();
            delete server;
        });
        server->listen(QHostAddress::LocalHost, 0);
        QObject::connect(server, &QTcpServer::newConnection, server, [this] { accept(); });
        bound.set_value(server->serverPort());
    });
    thread.start();
    // Blocks until the server is listening, so port() and url() are valid once the constructor
    // returns.
    listenPort = bound.get_future().get();
}

HostileServer::~HostileServer()
{
    thread.quit();
    // The wait lets the cleanup on the thread finish before the members it uses are destroyed.
    thread.wait();
}

QString HostileServer::url() const
{
    return QStringLiteral("rtsp://127.0.0.1:%1/replay/RI1_CAM-1-VIDEO-1").arg(listenPort);
}

QStringList HostileServer::methods() const
{
    const QMutexLocker lock(&mutex);
    return received;
}

void HostileServer::accept()
{
    // One signal may stand for several pending connections, so all of them are taken.
    while (QTcpSocket *client = server->nextPendingConnection()) {
        // Each link has its own allocation because the lambdas below keep references to it, which
        // must hold while the vector grows.
        links.push_back(std::make_unique<Link>(Link{client, nullptr, {}, {}, {}, {}}));
        Link &link = *links.back();
        if (misbehaviour.upstream) {
            // As a child of the client socket, the upstream connection is deleted along with it.
            link.upstream = new QTcpSocket(client);
            link.upstream->connectToHost(QHostAddress::LocalHost, *misbehaviour.upstream);
            link.upstream->waitForConnected(5000);
            QObject::connect(link.upstream, &QTcpSocket::readyRead, client, [this, &link] { passBack(link); });
            // When the real server hangs up, the client sees its connection close too.
            QObject::connect(link.upstream, &QTcpSocket::disconnected, client,
                             [client] { client->disconnectFromHost(); });
        }
        if (misbehaviour.trickle) {
            link.trickler = new QTimer(client);
            QObject::connect(link.trickler, &QTimer::timeout, client, [&link] {
                if (link.trickled.isEmpty())
                    return;
                link.client->write(link.trickled.left(1));
                link.trickled.remove(0, 1);
            });
            link.trickler->start(1000);
        }
        QObject::connect(client, &QTcpSocket::readyRead, client, [this, &link] { forward(link); });
    }
}

void HostileServer::forward(Link &link)
{
    // TCP keeps no message boundaries: a read may bring half a message or several, so the loop
    // takes whole ones and leaves the rest for the next read.
    link.fromClient += link.client->readAll();
    while (const int size = messageSize(link.fromClient)) {
        const QByteArray message = link.fromClient.left(size);
        link.fromClient.remove(0, size);
        // Interleaved data from the client is passed on unchanged, or dropped when there is no
        // real server, and is not listed among the methods.
        if (message.startsWith('$')) {
            if (link.upstream)
                link.upstream->write(message);
            continue;
        }
        {
            // The lock ends with this block, so an answer function does not run while it is held.
            const QMutexLocker lock(&mutex);
            received.append(QString::fromLatin1(methodOf(message)));
        }
        if (link.upstream) {
            link.asked.push_back(message);
            link.upstream->write(message);
        } else {
            // Without a real server the answer function is called unchecked, so it has to be set.
            send(link, misbehaviour.answer(message, {}));
        }
    }
}

void HostileServer::passBack(Link &link)
{
    link.fromServer += link.upstream->readAll();
    while (const int size = messageSize(link.fromServer)) {
        const QByteArray message = link.fromServer.left(size);
        link.fromServer.remove(0, size);
        if (message.startsWith('$')) {
            send(link, misbehaviour.packet ? misbehaviour.packet(message) : message);
            continue;
        }
        // Answers come in the order of the requests.
        QByteArray request;
        // Only a status line marks an answer. A request that the real server sends by itself takes
        // nothing from the queue and reaches the answer function with an empty request.
        if (message.startsWith("RTSP/") && !link.asked.empty()) {
            request = link.asked.front();
            link.asked.pop_front();
        }
        send(link, misbehaviour.answer ? misbehaviour.answer(request, message) : message);
    }
}

void HostileServer::send(Link &link, const QByteArray &bytes)
{
    // A trickled link queues everything here, so packets and answers keep their order as the timer
    // sends them byte by byte.
    if (link.trickler)
        link.trickled += bytes;
    else
        link.client->write(bytes);
}

QByteArray HostileServer::methodOf(const QByteArray &message)
{
    return message.left(message.indexOf(' '));
}

QByteArray HostileServer::header(const QByteArray &message, const QByteArray &name)
{
    const int headerEnd = message.indexOf("\r\n\r\n");
    // The colon keeps a name from matching a longer one that starts the same way. The first match
    // wins whatever its case, and trimming removes the carriage return: "CSeq: 4\r" gives "4".
    const QByteArray key = name.toLower() + ':';
    for (const QByteArray &line : message.left(headerEnd).split('\n'))
        if (line.toLower().startsWith(key))
            return line.mid(key.size()).trimmed();
    return {};
}

QByteArray HostileServer::cseq(const QByteArray &message)
{
    return header(message, "CSeq");
}

QByteArray HostileServer::withHeader(const QByteArray &answer, const QByteArray &name, const QByteArray &value)
{
    const int headerEnd = answer.indexOf("\r\n\r\n");
    QList<QByteArray> lines = answer.left(headerEnd).split('\n');
    const QByteArray key = name.toLower() + ':';
    // Every line of that name goes, so a repeated header ends up as one, placed last.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const QByteArray &line) { return line.toLower().startsWith(key); }),
                lines.end());
    if (!value.isEmpty())
        lines.append(name + ": " + value + '\r');
    // The split leaves each line its carriage return except the last, whose own lies at headerEnd
    // and was cut off.
    for (QByteArray &line : lines)
        if (!line.endsWith('\r'))
            line += '\r';
    // The text from headerEnd + 2 is the empty line and the body, which are kept as they were.
    return lines.join('\n') + "\n" + answer.mid(headerEnd + 2);
}

QByteArray HostileServer::withBody(const QByteArray &answer, const std::function<QByteArray(QByteArray)> &rewrite)
{
    const int headerEnd = answer.indexOf("\r\n\r\n");
    const QByteArray body = rewrite(answer.mid(headerEnd + 4));
    // The header is set on the head alone, so the new body is never searched or split. An empty
    // body gives the value "0", which is not empty and so keeps the header.
    return withHeader(answer.left(headerEnd + 4), "Content-Length", QByteArray::number(body.size())) + body;
}

QByteArray HostileServer::answerTo(const QByteArray &request, const QByteArray &status, const QByteArray &headers,
                                   const QByteArray &body)
{
    // Each extra header has to bring its own line end, since the empty line follows directly.
    QByteArray answer = "RTSP/1.0 " + status + "\r\nCSeq: " + cseq(request) + "\r\n" + headers;
    if (!body.isEmpty())
        answer += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return answer + "\r\n" + body;
}

// Interleaved packets are "$", a channel and a 16-bit length; RTSP messages end their headers with
// an empty line, and their bodies are as long as Content-Length says.
int HostileServer::messageSize(const QByteArray &bytes)
{
    // The size is checked before the length bytes are read. Length bytes 01 02 mean 258 bytes of
    // data, so the whole packet is 262.
    if (bytes.startsWith('$'))
        return bytes.size() >= 4 && bytes.size() >= 4 + (quint8(bytes[2]) << 8 | quint8(bytes[3]))
            ? 4 + (quint8(bytes[2]) << 8 | quint8(bytes[3]))
            : 0;
    const int headerEnd = bytes.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return 0;
    // Stays 0 without a Content-Length, and a value that is not a number also converts to 0, so
    // the message then ends at its empty line.
    int bodySize = 0;
    for (const QByteArray &line : bytes.left(headerEnd).split('\n'))
        if (line.toLower().startsWith("content-length:"))
            bodySize = line.mid(15).trimmed().toInt();
    // With the headers ending at 30 and a body of 10, the message is 30 + 4 + 10 = 44 bytes; until
    // all 44 are there the result is 0.
    const int size = headerEnd + 4 + bodySize;
    return bytes.size() >= size ? size : 0;
}
