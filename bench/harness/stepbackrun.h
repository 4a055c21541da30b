#pragma once

#include <QJsonObject>
#include <QString>

// "|<" held down at 30 presses a second through 10 s of the recording, from a window paused for a
// second 12 s in: the presses in each second that showed a new frame, and the process's resident
// memory meanwhile; then a drag of the timeline across 10 s, paused: the distinct frames shown per
// second.
QJsonObject stepBackRuns(const QString &url, int runs);
