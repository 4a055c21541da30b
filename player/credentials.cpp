#include "player/videoplayer.h"

#include "pipeline/urlmask.h"

#include <QUrl>

QByteArray sourceLocation(const QString &url, const std::optional<StreamCredentials> &credentials)
{
    QByteArray location = url.toUtf8();
    if (credentials) {
        const int afterScheme = location.indexOf("://");
        if (afterScheme >= 0)
            location.insert(afterScheme + 3,
                            QUrl::toPercentEncoding(credentials->user) + ':'
                                + QUrl::toPercentEncoding(credentials->password) + '@');
    }
    return location;
}

void VideoPlayer::askForCredentials()
{
    // Credentials in the URL were refused: the error line says so, and the URL is the place to mend them.
    if (!QUrl(rtspUrl).userInfo().isEmpty() || credentialsDialog)
        return;
    credentialsDialog = new CredentialsDialog(maskPassword(rtspUrl), streamCredentials.has_value(), this);
    credentialsDialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(credentialsDialog, &QDialog::accepted, this, [this, dialog = credentialsDialog] {
        streamCredentials = dialog->credentials();
        stop();
        play();
    });
    connect(credentialsDialog, &QDialog::rejected, this, [this] {
        streamCredentials.reset();
        stop();
    });
    // Window-modal and not waited for: the GUI thread goes on.
    credentialsDialog->open();
}
