#pragma once

#include <QJsonObject>
#include <QString>

// One camera, and then several side by side, against a replay server that serves them all:
// CPU at 1x, the frames each tile draws and drops, the skew between the tiles, and a jump until
// every tile shows its new frame.
QJsonObject cameraRuns(const QString &firstUrl, int cameras, int runs, double cpuSeconds);
