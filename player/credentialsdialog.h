#pragma once

#include <QByteArray>
#include <QDialog>
#include <QString>

#include <optional>

class QLineEdit;

// A user name and password that the server asked for, kept for one stream and never logged.
struct StreamCredentials
{
    QString user;
    QString password;
};

// What the source opens: the URL, with the credentials given for it as its user information. The
// source tries credentials from there once, where it would retry those set apart at every refusal.
QByteArray sourceLocation(const QString &url, const std::optional<StreamCredentials> &credentials);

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
