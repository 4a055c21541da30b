/*
 * Puts a stream's credentials into its URL, percent-encoded so that an @ or : in them is not read
 * as a separator: p@ss becomes p%40ss.
 */
#include "engine/streamcredentials.h"

#include <QUrl>

QByteArray sourceLocation(const QString &url, const std::optional<StreamCredentials> &credentials)
{
    QByteArray location = url.toUtf8();
    if (credentials) {
        const int afterScheme = location.indexOf("://");
        // Without a scheme the URL comes back unchanged.
        if (afterScheme >= 0)
            location.insert(afterScheme + 3,
                            QUrl::toPercentEncoding(credentials->user) + ':'
                                + QUrl::toPercentEncoding(credentials->password) + '@');
    }
    return location;
}
