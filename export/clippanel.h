#pragma once

#include "export/clipexport.h"

#include <QWidget>

#include <functional>
#include <list>
#include <memory>
#include <optional>

class QProgressBar;
class QPushButton;

// Marks a clip's ends at the frames on screen and exports it: "Mark in", "Mark out", "Export clip"
// (or "Cancel export" while one runs) and a bar that follows the export.
class ClipPanel : public QWidget
{
    Q_OBJECT

public:
    // The time of the frame on screen, if any, and the stream the player plays.
    using FrameOnScreen = std::function<std::optional<gint64>()>;
    using Source = std::function<ClipSource()>;

    ClipPanel(FrameOnScreen frameOnScreen, Source source, QWidget *parent = nullptr);
    ~ClipPanel() override;

    QPushButton *markInButton() const { return markInPush; }
    QPushButton *markOutButton() const { return markOutPush; }
    std::optional<gint64> markIn() const { return in; }
    std::optional<gint64> markOut() const { return out; }
    bool isExporting() const { return running && running->isRunning(); }

signals:
    void marksChanged();

private:
    void mark(std::optional<gint64> &end);
    void exportOrCancel();
    void startExport();
    void exportEnded();

    const FrameOnScreen frameOnScreen;
    const Source source;
    std::optional<gint64> in;
    std::optional<gint64> out;
    QPushButton *markInPush;
    QPushButton *markOutPush;
    QPushButton *exportPush;
    QProgressBar *progress;
    ClipExport *running = nullptr;
    // Exports that have ended, kept until their pipelines are down.
    std::list<std::unique_ptr<ClipExport>> exports;
};
