#include "export/clippanel.h"

#include "pipeline/streamclock.h"

#include <QDebug>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>

#include <utility>

ClipPanel::ClipPanel(FrameOnScreen frameOnScreenTime, Source playedSource, QWidget *parent)
    : QWidget(parent)
    , frameOnScreen(std::move(frameOnScreenTime))
    , source(std::move(playedSource))
    , markInPush(new QPushButton(QStringLiteral("Mark in"), this))
    , markOutPush(new QPushButton(QStringLiteral("Mark out"), this))
    , exportPush(new QPushButton(QStringLiteral("Export clip"), this))
    , progress(new QProgressBar(this))
{
    progress->setRange(0, 1000);
    progress->setValue(0);
    progress->setTextVisible(false);
    connect(markInPush, &QPushButton::clicked, this, [this] { mark(in); });
    connect(markOutPush, &QPushButton::clicked, this, [this] { mark(out); });
    connect(exportPush, &QPushButton::clicked, this, &ClipPanel::exportOrCancel);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(markInPush);
    row->addWidget(markOutPush);
    row->addWidget(exportPush);
    row->addWidget(progress, 1);
}

ClipPanel::~ClipPanel()
{
    if (running)
        running->cancel();
}

void ClipPanel::mark(std::optional<gint64> &end)
{
    const std::optional<gint64> time = frameOnScreen();
    if (!time) {
        qDebug() << "    No frame on screen, no mark set.";
        return;
    }
    end = time;
    if (in && out && *out < *in)
        std::swap(in, out);
    emit marksChanged();
}

void ClipPanel::exportOrCancel()
{
    if (isExporting())
        running->cancel();
    else
        startExport();
}

void ClipPanel::startExport()
{
    if (!in || !out) {
        qDebug() << "    No clip to export: set its Mark in and Mark out first.";
        return;
    }
    const ClipSource stream = source();
    if (stream.url.isEmpty()) {
        qDebug() << "    No stream to export from.";
        return;
    }
    if (stream.live) {
        qDebug() << "    A live stream has no recording to export from.";
        return;
    }
    exports.remove_if([](const std::unique_ptr<ClipExport> &ended) { return ended->isFinished(); });
    const QString path
        = QFileInfo(QStringLiteral("clip-%1-%2.mp4").arg(fileNameTime(*in), fileNameTime(*out))).absoluteFilePath();
    exports.push_back(std::make_unique<ClipExport>(stream, *in, *out, path));
    running = exports.back().get();
    connect(running, &ClipExport::progressed, progress, &QProgressBar::setValue);
    connect(running, &ClipExport::ended, this, &ClipPanel::exportEnded);
    progress->setValue(0);
    exportPush->setText(QStringLiteral("Cancel export"));
}

void ClipPanel::exportEnded()
{
    running = nullptr;
    progress->setValue(0);
    exportPush->setText(QStringLiteral("Export clip"));
}
