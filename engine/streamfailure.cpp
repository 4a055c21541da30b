/*
 * Sorts a pipeline error into a kind of failure by its GStreamer domain and code. Where one code
 * covers several faults, words in the debug text decide. What matches nothing falls through to
 * Other, which alone carries a message.
 */
#include "engine/streamfailure.h"

#include "pipeline/servertext.h"

#include <QUrl>

#include <cstring>

namespace {

bool debugSays(const BusProblem &problem, const char *words)
{
    // The debug text may be null, which strstr cannot take.
    return problem.debug && std::strstr(problem.debug, words);
}

} // namespace

QString serverOf(const QString &url)
{
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return {};
    return QStringLiteral("%1:%2").arg(parsed.host()).arg(parsed.port(554));
}

StreamFailure failureOf(const BusProblem &problem, const QString &url)
{
    using Kind = StreamFailure::Kind;
    const QString server = serverOf(url);
    const GError *error = problem.error;
    // Codes are numbered anew in each domain, so the code means nothing until the domain is known.
    if (error->domain == GST_RESOURCE_ERROR) {
        switch (error->code) {
        case GST_RESOURCE_ERROR_NOT_FOUND:
            return {debugSays(problem, "No valid RTSP URL") ? Kind::NoUrl : Kind::NotFound, server, {}};
        case GST_RESOURCE_ERROR_NOT_AUTHORIZED:
            return {Kind::Unauthorized, server, {}};
        case GST_RESOURCE_ERROR_OPEN_READ_WRITE:
            if (debugSays(problem, "Failed to connect"))
                return {Kind::Refused, server, {}};
            // Other failures to open go on to the message below.
            break;
        case GST_RESOURCE_ERROR_READ:
        case GST_RESOURCE_ERROR_WRITE:
            if (debugSays(problem, "Parse error"))
                return {Kind::NotRtsp, server, {}};
            if (debugSays(problem, "closed the connection"))
                return {Kind::ServerClosed, server, {}};
            break;
        default:
            break;
        }
    }
    QString message = QString::fromStdString(logSafe(error->message));
    if (message.endsWith(QLatin1Char('.')))
        message.chop(1);
    return {Kind::Other, server, message};
}
