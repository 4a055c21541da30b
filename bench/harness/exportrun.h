#pragma once

#include <QJsonObject>
#include <QString>

// Clip export against a replay server: the export's own time for a clip, and the floor, the bare
// chain that writes the same range without the export's bookkeeping.
QJsonObject exportRuns(const QString &url, int runs, int clipSeconds);
