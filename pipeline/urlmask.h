#pragma once

#include <QString>

// The URL with the password of its user information replaced by "***", for log lines.
QString maskPassword(const QString &url);
