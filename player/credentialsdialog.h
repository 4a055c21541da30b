#pragma once

#include "engine/streamcredentials.h"

#include <QDialog>
#include <QString>

class QLineEdit;

// Asks for the credentials of a server that answered 401 to a URL without any.
class CredentialsDialog : public QDialog
{
    Q_OBJECT

public:
    // maskedUrl is shown as it is; refused says that the last credentials given were refused.
    CredentialsDialog(const QString &maskedUrl, bool refused, QWidget *parent);

    StreamCredentials credentials() const;

private:
    QLineEdit *userEdit;
    QLineEdit *passwordEdit;
};
