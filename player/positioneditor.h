#pragma once

#include <QDateTimeEdit>

#include <optional>

// The position as a local date and time, editable for seeking. Besides its sections, it takes a
// whole date and time typed over a selection of all its text, or pasted, in its display format or
// in ISO 8601 ("2025-12-15T09:01:30Z", or with an offset), as people type and paste them. It tells
// a confirmation with Return, or a change the user made, from focus that merely left it.
class PositionEditor : public QDateTimeEdit
{
public:
    explicit PositionEditor(QWidget *parent);

    // Whether the editing that just finished asks for a seek: confirmed, or changed by the user.
    // Asked once per finish.
    bool takeSeekWanted();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    QValidator::State validate(QString &input, int &pos) const override;
    QDateTime dateTimeFromText(const QString &text) const override;

private:
    // A date and time in the display format, or in ISO 8601, within the editor's range; invalid for
    // none.
    QDateTime wholeDateTime(const QString &text) const;

    // What was typed since the whole text was selected, as typed: the sections read it a character
    // at a time, and a whole date and time typed into them comes out scrambled.
    std::optional<QString> typedOverAll;
    bool confirmed = false;
    bool edited = false;
};
