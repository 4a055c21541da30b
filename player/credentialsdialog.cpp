/*
 * Builds a small form for a user name and password and hands back what was typed. The buttons only
 * accept or reject the dialog, so its opener reads credentials() on acceptance, while the dialog
 * still exists.
 */
#include "player/credentialsdialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

CredentialsDialog::CredentialsDialog(const QString &maskedUrl, bool refused, QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Password required"));
    const QString question = refused ? QStringLiteral("The server refused the user name and password for %1.")
                                     : QStringLiteral("The server asks for a user name and password for %1.");
    auto *questionLabel = new QLabel(question.arg(maskedUrl), this);
    // Left to detect the format itself, the label could render markup that happens to be in the
    // URL.
    questionLabel->setTextFormat(Qt::PlainText);
    questionLabel->setWordWrap(true);

    userEdit = new QLineEdit(this);
    passwordEdit = new QLineEdit(this);
    passwordEdit->setEchoMode(QLineEdit::Password);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("User name"), userEdit);
    form->addRow(QStringLiteral("Password"), passwordEdit);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(questionLabel);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

// Reads the fields at the moment of the call and checks nothing: either text may be empty.
StreamCredentials CredentialsDialog::credentials() const
{
    return {userEdit->text(), passwordEdit->text()};
}
