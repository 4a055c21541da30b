#include "export/clippanel.h"

#include "pipeline/streamclock.h"

#include <QDebug>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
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
    , marksShown(new QLabel(this))
    , progress(new QProgressBar(this))
{
    markInPush->setToolTip(QStringLiteral("Mark the clip's start at the frame on screen (I)"));
    markOutPush->setToolTip(QStringLiteral("Mark the clip's end at the frame on screen (O)"));
    exportPush->setToolTip(QStringLiteral("Write the marked clip to an MP4 file in the current folder"));
    marksShown->setObjectName(QStringLiteral("marks"));
    marksShown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    showMarks();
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
    row->addWidget(marksShown);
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
        emit said(QStringLiteral("No frame on screen: no mark set."));
        return;
    }
    end = time;
    if (in && out && *out < *in)
        std::swap(in, out);
    showMarks();
    emit marksChanged();
}

void ClipPanel::clearMarks()
{
    if (!in && !out)
        return;
    in.reset();
    out.reset();
    showMarks();
    emit marksChanged();
}

void ClipPanel::showMarks()
{
    const auto shown = [](const std::optional<gint64> &mark) {
        return mark ? dateTimeFromStreamClock(*mark).toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss.zzz"))
                    : QStringLiteral("none");
    };
    marksShown->setText(QStringLiteral("In: %1  Out: %2").arg(shown(in), shown(out)));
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
        emit said(QStringLiteral("No clip to export: set its Mark in and Mark out first."));
        return;
    }
    const ClipSource stream = source();
    if (stream.url.isEmpty()) {
        qDebug() << "    No stream to export from.";
        emit said(QStringLiteral("No stream to export from."));
        return;
    }
    if (stream.live) {
        qDebug() << "    A live stream has no recording to export from.";
        emit said(QStringLiteral("A live stream has no recording to export from."));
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
    emit said(QStringLiteral("Exporting %1.").arg(path));
}

void ClipPanel::exportEnded()
{
    emit said(running->outcome() + QLatin1Char('.'));
    running = nullptr;
    progress->setValue(0);
    exportPush->setText(QStringLiteral("Export clip"));
}
