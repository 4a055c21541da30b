#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <vector>

class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// The URLs of the cameras after the first, each in a field of its own, below the first camera's
// URL in the window's form. They apply at the next play after Stop, as the first one's does.
class CameraFields : public QObject
{
    Q_OBJECT

public:
    static constexpr int mostCameras = 9;

    // The fields go into form, after the row at firstRow, and belong to window.
    CameraFields(QFormLayout *form, int firstRow, QWidget *window);

    // The button that adds a field, beside the first camera's URL.
    QPushButton *addButton() const { return adder; }
    QStringList urls() const;

signals:
    void edited();

private:
    struct Row
    {
        QLabel *label;
        QLineEdit *url;
        QPushButton *remover;
    };

    void add();
    void remove(QPushButton *remover);
    // Names and labels follow the order of the rows: the second camera is the first row.
    void renumber();

    QFormLayout *form;
    int firstRow;
    QWidget *window;
    QPushButton *adder;
    std::vector<Row> rows;
};
