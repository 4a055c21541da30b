#pragma once

#include <QMutex>
#include <QString>
#include <QThread>

#include <chrono>
#include <limits>
#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;

// An RTSP proxy on loopback in front of a real server, which can stop answering as a stalled
// recorder does.
class StallingProxy
{
public:
    explicit StallingProxy(quint16 serverPort);
    ~StallingProxy();
    StallingProxy(const StallingProxy &) = delete;
    StallingProxy &operator=(const StallingProxy &) = delete;

    quint16 port() const { return listenPort; }

    struct Request
    {
        int connection; // counted from 0, in the order they came
        QString method;
        std::chrono::steady_clock::time_point at;
        bool passedOn; // at once, rather than held
    };
    std::vector<Request> requests() const;
    int connections() const;
    // On each connection open now, the next PLAY and all that follows are held, and the
    // connection stays open. Later connections pass through.
    void stopAnswering();
    // As stopAnswering, on the connections that come later too.
    void stopAnsweringAll();
    // Only on the connections that come later; those open now pass on.
    void stopAnsweringLater();
    // The connections that have closed, at either end, in the order they did.
    std::vector<int> closedConnections() const;
    // What was held goes on to the server, and so does what follows.
    void answerAgain();
    // On the connections that come later, the server's side ends once it has sent this many
    // bytes after the client's PLAY: a server that goes away in the middle of a stream.
    void cutAfterPlay(qint64 bytes);
    // The descriptions the server sends carry no range: a recorder that does not say how long its
    // recording is. From the next connection on.
    void leaveOutDescribedRanges();

private:
    struct Link
    {
        QTcpSocket *client;
        QTcpSocket *upstream;
        int connection;
        QByteArray pending; // the start of a message
        QByteArray held;
        bool stalled = false;
        qint64 cutAfter = -1; // bytes from the server after PLAY; -1 for no end
        bool playPassed = false;
        qint64 sentAfterPlay = 0;
        bool withoutRange = false;
        QByteArray fromServer; // the start of an answer, while answers are rewritten
    };
    void accept();
    void forward(Link &link);
    void passBack(Link &link);

    const quint16 serverPort;
    mutable QMutex mutex;
    std::vector<Request> requestsSeen;
    int connectionsSeen = 0;
    int stalling = 0;                                   // connections before this one stop at their next PLAY
    int stallingFrom = std::numeric_limits<int>::max(); // and those from this one
    std::vector<int> closed;
    int cuttingFrom = std::numeric_limits<int>::max(); // connections from this one are cut
    qint64 cutBytes = -1;
    int rangesLeftOutFrom = std::numeric_limits<int>::max();
    // Used on the proxy's thread only.
    std::vector<std::unique_ptr<Link>> links;
    QTcpServer *server = nullptr;
    QThread thread;
    quint16 listenPort = 0;
};
