#pragma once

#include <QByteArray>
#include <QMutex>
#include <QStringList>
#include <QThread>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QTimer;

// An RTSP server on loopback that misbehaves as broken or hostile servers do, on a thread of its
// own. In front of a real server it passes requests on and rewrites what comes back; alone, it
// answers each request with what its answer function makes of it.
class HostileServer
{
public:
    // Given the request and the server's whole answer to it (alone: none), returns what the
    // client gets instead; nothing for no answer.
    using Answer = std::function<QByteArray(const QByteArray &request, const QByteArray &answer)>;
    // Given an interleaved packet from the server ("$", channel, length, data), returns what the
    // client gets instead.
    using Packet = std::function<QByteArray(const QByteArray &packet)>;

    struct Misbehaviour
    {
        std::optional<quint16> upstream; // the real server's port
        Answer answer;
        Packet packet;
        bool trickle = false; // the client gets one byte a second
    };

    explicit HostileServer(Misbehaviour misbehaviour);
    ~HostileServer();
    HostileServer(const HostileServer &) = delete;
    HostileServer &operator=(const HostileServer &) = delete;

    quint16 port() const { return listenPort; }
    QString url() const;
    // The methods of the requests that came, in order.
    QStringList methods() const;

    // Helpers for answer functions.
    static QByteArray cseq(const QByteArray &message);
    static QByteArray methodOf(const QByteArray &message);
    // The value of a header, or nothing.
    static QByteArray header(const QByteArray &message, const QByteArray &name);
    // An answer with a header set to value, or taken out for an empty one.
    static QByteArray withHeader(const QByteArray &answer, const QByteArray &name, const QByteArray &value);
    // An answer whose body is rewritten, with its length to match.
    static QByteArray withBody(const QByteArray &answer, const std::function<QByteArray(QByteArray)> &rewrite);
    // A whole answer: "RTSP/1.0 <status>", the request's CSeq, the headers and the body.
    static QByteArray answerTo(const QByteArray &request, const QByteArray &status, const QByteArray &headers = {},
                               const QByteArray &body = {});
    // Size of the first whole message (RTSP or interleaved), 0 until it has come in full.
    static int messageSize(const QByteArray &bytes);

private:
    struct Link
    {
        QTcpSocket *client;
        QTcpSocket *upstream; // none when alone
        QByteArray fromClient;
        QByteArray fromServer;
        std::deque<QByteArray> asked; // the requests the server has yet to answer
        QByteArray trickled;          // what waits to go out a byte at a time
        QTimer *trickler = nullptr;
    };
    void accept();
    void forward(Link &link);
    void passBack(Link &link);
    void send(Link &link, const QByteArray &bytes);

    const Misbehaviour misbehaviour;
    mutable QMutex mutex;
    QStringList received;
    // Used on the server's thread only.
    std::vector<std::unique_ptr<Link>> links;
    QTcpServer *server = nullptr;
    QThread thread;
    quint16 listenPort = 0;
};
