#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// A user name and password that the server asked for, kept for one stream and never logged.
struct StreamCredentials
{
    QString user;
    QString password;
};

// What the source opens: the URL, with the credentials given for it as its user information. The
// source tries credentials from there once, where it would retry those set apart at every refusal.
QByteArray sourceLocation(const QString &url, const std::optional<StreamCredentials> &credentials);
