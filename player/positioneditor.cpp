#include "player/positioneditor.h"

#include <QKeyEvent>
#include <QLineEdit>

PositionEditor::PositionEditor(QWidget *parent)
    : QDateTimeEdit(parent)
{
    // While it has focus, the window leaves the editor alone: any change then is the user's.
    connect(this, &QDateTimeEdit::dateTimeChanged, this, [this] {
        if (hasFocus())
            edited = true;
    });
}

bool PositionEditor::takeSeekWanted()
{
    const bool wanted = confirmed || edited;
    confirmed = false;
    edited = false;
    return wanted;
}

void PositionEditor::focusInEvent(QFocusEvent *event)
{
    confirmed = false;
    edited = false;
    typedOverAll.reset();
    QDateTimeEdit::focusInEvent(event);
}

QDateTime PositionEditor::wholeDateTime(const QString &text) const
{
    const QString trimmed = text.trimmed();
    QDateTime parsed = QDateTime::fromString(trimmed, displayFormat());
    if (!parsed.isValid())
        parsed = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    // Beyond the editor's range, as its sections refuse.
    if (parsed.isValid() && (parsed < minimumDateTime() || parsed > maximumDateTime()))
        return {};
    return parsed;
}

QValidator::State PositionEditor::validate(QString &input, int &pos) const
{
    const QValidator::State sections = QDateTimeEdit::validate(input, pos);
    if (sections != QValidator::Invalid)
        return sections;
    // Pasted whole, in ISO 8601.
    return wholeDateTime(input).isValid() ? QValidator::Acceptable : QValidator::Invalid;
}

QDateTime PositionEditor::dateTimeFromText(const QString &text) const
{
    const QDateTime whole = wholeDateTime(text);
    return whole.isValid() ? whole.toLocalTime() : QDateTimeEdit::dateTimeFromText(text);
}

void PositionEditor::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Typed whole, it is taken whole; typed a section at a time, as the sections took it.
        if (typedOverAll) {
            const QDateTime typed = wholeDateTime(*typedOverAll);
            typedOverAll.reset();
            if (typed.isValid())
                setDateTime(typed.toLocalTime());
        }
        confirmed = true;
        break;
    case Qt::Key_Escape:
        typedOverAll.reset();
        break;
    case Qt::Key_Backspace:
        if (typedOverAll)
            typedOverAll->chop(1);
        break;
    default:
        if (!event->text().isEmpty() && event->text().at(0).isPrint()) {
            // The sections may keep the whole text selected as they take the first characters.
            if (typedOverAll)
                *typedOverAll += event->text();
            else if (lineEdit()->hasSelectedText() && lineEdit()->selectedText() == lineEdit()->text())
                typedOverAll = event->text();
        }
        break;
    }
    QDateTimeEdit::keyPressEvent(event);
}
