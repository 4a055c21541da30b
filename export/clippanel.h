#pragma once

#include "export/clipexport.h"

#include <QWidget>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;

// Marks a clip's ends at the frames on screen and exports it: "Mark in", "Mark out", "Export clip"
// (or "Cancel export" while one runs) and a bar that follows the export. With several cameras, the
// clip of each is exported at once, named with its number.
class ClipPanel : public QWidget
{
    Q_OBJECT

public:
    // The time of the frame on screen, if any, and the streams the player plays, one per camera.
    using FrameOnScreen = std::function<std::optional<gint64>()>;
    using Source = std::function<std::vector<ClipSource>()>;

    ClipPanel(FrameOnScreen frameOnScreen, Source source, QWidget *parent = nullptr);
    ~ClipPanel() override;

    QPushButton *markInButton() const { return markInPush; }
    QPushButton *markOutButton() const { return markOutPush; }
    std::optional<gint64> markIn() const { return in; }
    std::optional<gint64> markOut() const { return out; }
    bool isExporting() const;
    // A new stream: its marks are of the last one.
    void clearMarks();

signals:
    void marksChanged();
    // What came of the user's action, in words, for the status line.
    void said(const QString &text);

private:
    void mark(std::optional<gint64> &end);
    void exportOrCancel();
    void startExport();
    void showProgress();
    // Once every clip of the export has ended.
    void exportEnded();
    void showMarks();

    const FrameOnScreen frameOnScreen;
    const Source source;
    std::optional<gint64> in;
    std::optional<gint64> out;
    QPushButton *markInPush;
    QPushButton *markOutPush;
    QPushButton *exportPush;
    QLabel *marksShown;
    QProgressBar *progress;
    // The clips of the export under way, one per camera.
    std::vector<ClipExport *> running;
    // Exports that have ended, kept until their pipelines are down.
    std::list<std::unique_ptr<ClipExport>> exports;
};
