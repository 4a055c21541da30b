#include "player/videoplayer.h"

#include "pipeline/urlmask.h"

#include <QUrl>

void VideoPlayer::askForCredentials()
{
    // Credentials in the URL were refused: the error line says so, and the URL is the place to mend them.
    if (!QUrl(session->url()).userInfo().isEmpty() || credentialsDialog)
        return;
    credentialsDialog = new CredentialsDialog(maskPassword(session->url()), session->credentials().has_value(), this);
    credentialsDialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(credentialsDialog, &QDialog::accepted, this, [this, dialog = credentialsDialog] {
        session->setCredentials(dialog->credentials());
        stop();
        play();
    });
    connect(credentialsDialog, &QDialog::rejected, this, [this] {
        session->setCredentials(std::nullopt);
        stop();
    });
    // Window-modal and not waited for: the GUI thread goes on.
    credentialsDialog->open();
}
