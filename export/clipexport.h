#pragma once

#include "engine/streamcredentials.h"
#include "pipeline/gsthandles.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

class PipelineThread;
struct ExportedFrames;

// The stream a clip is taken from.
struct ClipSource
{
    QString url;
    std::optional<StreamCredentials> credentials;
    bool live = false;
};

// One clip of a recording written to an MP4 file as the server sends it: a session of its own asks
// for the range with rate control off, and nothing is decoded. The clip runs from the key frame at
// or before from up to the frame at to. It is written aside and moved into place once whole, so a
// failed or cancelled export leaves no file, and an older one of that name stays.
class ClipExport : public QObject
{
    Q_OBJECT

public:
    ClipExport(const ClipSource &source, gint64 from, gint64 to, const QString &path, QObject *parent = nullptr);
    ~ClipExport() override;
    ClipExport(const ClipExport &) = delete;
    ClipExport &operator=(const ClipExport &) = delete;

    void cancel();
    bool isRunning() const { return running; }
    // The last that progressed said.
    int progress() const { return permille; }
    // What came of it, as its log line says it, once it has ended.
    const QString &outcome() const { return said; }
    // Whether its pipeline has been taken down, after the end.
    bool isFinished() const;

signals:
    // How far the frames written have come, from 0 to 1000.
    void progressed(int permille);
    // Once, when the export has ended, whichever way; its line has been logged (see outcome).
    void ended();

private:
    static void onBusMessage(GstBus *, GstMessage *message, gpointer self);
    void complete();
    void fail(const QString &why);
    void end();
    void checkProgress();
    QString partPath() const;
    void say(const QString &line);

    const gint64 from;
    const gint64 to;
    const QString path;
    GstElementPtr pipeline;
    GstBusPtr bus;
    std::shared_ptr<ExportedFrames> frames;
    std::unique_ptr<PipelineThread> thread;
    QTimer progressTimer;
    int arrivedBefore = 0;
    QElapsedTimer sinceProgress;
    bool running = true;
    int permille = 0;
    QString said;
};
