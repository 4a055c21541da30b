/*
 * Grows and shrinks a list of URL fields inside a form that belongs to the window. Adding and
 * removing change the form and the rows vector together, then renumber names, tool tips and
 * labels. A row's index in the vector gives its place in the form, so both must keep the same
 * order. The edited signal follows each added or removed row, and the user's typing.
 */
#include "player/camerafields.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

CameraFields::CameraFields(QFormLayout *settingsForm, int firstCameraRow, QWidget *parentWindow)
    : QObject(parentWindow)
    , form(settingsForm)
    , firstRow(firstCameraRow)
    , window(parentWindow)
    , adder(new QPushButton(QStringLiteral("Add camera"), parentWindow))
{
    adder->setObjectName(QStringLiteral("addCameraButton"));
    adder->setToolTip(QStringLiteral("Add a field for the URL of another camera, shown beside the others on one "
                                     "wall clock. Applies at the next play after Stop"));
    connect(adder, &QPushButton::clicked, this, &CameraFields::add);
}

QStringList CameraFields::urls() const
{
    QStringList all;
    for (const Row &row : rows)
        all << row.url->text();
    return all;
}

void CameraFields::add()
{
    // The first camera has no row here, hence the 1: with mostCameras at 9, a call with 7 rows
    // adds the eighth, and one with 8 does nothing.
    if (int(rows.size()) + 1 >= mostCameras)
        return;
    auto *url = new QLineEdit(window);
    url->setToolTip(QStringLiteral("This camera's RTSP URL. Applies at the next play after Stop"));
    connect(url, &QLineEdit::textEdited, this, &CameraFields::edited);
    auto *remover = new QPushButton(QStringLiteral("Remove"), window);
    connect(remover, &QPushButton::clicked, this, [this, remover] { remove(remover); });
    auto *line = new QHBoxLayout;
    line->addWidget(url, 1);
    line->addWidget(remover);
    auto *label = new QLabel(window);
    form->insertRow(firstRow + 1 + int(rows.size()), label, line);
    rows.push_back({label, url, remover});
    renumber();
    adder->setEnabled(int(rows.size()) + 1 < mostCameras);
    // The layout would show them only once back in the event loop, and a hidden field takes no focus.
    label->show();
    url->show();
    remover->show();
    url->setFocus(Qt::OtherFocusReason);
    emit edited();
}

void CameraFields::remove(QPushButton *remover)
{
    const auto row
        = std::find_if(rows.begin(), rows.end(), [remover](const Row &each) { return each.remover == remover; });
    if (row == rows.end())
        return;
    // removeRow deletes the row's label and widgets too, so its entry must leave rows before
    // renumber goes through the pointers.
    form->removeRow(firstRow + 1 + int(row - rows.begin()));
    rows.erase(row);
    renumber();
    adder->setEnabled(true);
    emit edited();
}

void CameraFields::renumber()
{
    for (size_t i = 0; i < rows.size(); ++i) {
        // Index 0 is camera 2, so its field is named cameraUrl2.
        const int camera = int(i) + 2;
        rows[i].url->setObjectName(QStringLiteral("cameraUrl%1").arg(camera));
        rows[i].remover->setObjectName(QStringLiteral("removeCamera%1").arg(camera));
        rows[i].remover->setToolTip(
            QStringLiteral("Remove camera %1. Applies at the next play after Stop").arg(camera));
        rows[i].label->setText(QStringLiteral("Camera %1").arg(camera));
    }
}
