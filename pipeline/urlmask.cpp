#include "pipeline/urlmask.h"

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
        return url;
    const int colon = url.indexOf(QLatin1Char(':'), authorityStart);
    if (colon < 0 || colon > at)
        return url;

    QString masked = url;
    masked.replace(colon + 1, at - colon - 1, QStringLiteral("***"));
    return masked;
}
