#include "pipeline/urlmask.h"

namespace {

// Without an '@' (yet: the field logs each keystroke), what follows the host's colon is a port or
// a password being typed. Only digits can be a port.
QString maskUnfinishedPassword(const QString &url, int authorityStart, int authorityEnd)
{
    int hostEnd = authorityStart;
    if (url.midRef(authorityStart, 1) == QLatin1String("[")) { // an IPv6 literal has colons of its own
        hostEnd = url.indexOf(QLatin1Char(']'), authorityStart);
        if (hostEnd < 0 || hostEnd > authorityEnd)
            return url;
    }
    const int colon = url.indexOf(QLatin1Char(':'), hostEnd);
    if (colon < 0 || colon >= authorityEnd)
        return url;
    for (int i = colon + 1; i < authorityEnd; ++i) {
        if (url.at(i) < QLatin1Char('0') || url.at(i) > QLatin1Char('9')) {
            QString masked = url;
            masked.replace(colon + 1, authorityEnd - colon - 1, QStringLiteral("***"));
            return masked;
        }
    }
    return url;
}

} // namespace

QString maskPassword(const QString &url)
{
    // Work on the text itself so that the rest of the URL is logged exactly as typed.
    const int schemeEnd = url.indexOf(QStringLiteral("://"));
    const int authorityStart = schemeEnd < 0 ? 0 : schemeEnd + 3;
    int authorityEnd = url.indexOf(QLatin1Char('/'), authorityStart);
    if (authorityEnd < 0)
        authorityEnd = url.size();

    const int at = url.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
    if (at < authorityStart)
        return maskUnfinishedPassword(url, authorityStart, authorityEnd);
    const int colon = url.indexOf(QLatin1Char(':'), authorityStart);
    if (colon < 0 || colon > at)
        return url;

    QString masked = url;
    masked.replace(colon + 1, at - colon - 1, QStringLiteral("***"));
    return masked;
}
