/*
 * Two optional times, taken from the frame on screen, bound a clip, and an export turns them into
 * one ClipExport for each stream the source callback returns. The list exports owns those objects,
 * while running points at the clips of the latest batch, so the bar, the button and the closing
 * message speak for that batch alone. One button starts or cancels, as isExporting() decides. The
 * clips' signals come back to showProgress() and exportEnded(), and the latter resets the panel
 * once the last clip has ended.
 */
#include "export/clippanel.h"

#include "pipeline/streamclock.h"

#include <QDebug>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>

#include <algorithm>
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
    // The same scale as ClipExport::progressed, so its values go to the bar unconverted.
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
    for (ClipExport *clip : running)
        clip->cancel();
}

bool ClipPanel::isExporting() const
{
    // A clip that has ended stays in running until the whole batch has, so each is asked; an empty
    // list means no export.
    return std::any_of(running.begin(), running.end(), [](const ClipExport *clip) { return clip->isRunning(); });
}

// The reference is to either in or out, so one method serves both buttons. Without a frame the
// mark set earlier stays.
void ClipPanel::mark(std::optional<gint64> &end)
{
    const std::optional<gint64> time = frameOnScreen();
    if (!time) {
        qDebug() << "    No frame on screen, no mark set.";
        emit said(QStringLiteral("No frame on screen: no mark set."));
        return;
    }
    end = time;
    // The marks may be set in either order: with in at 20 s, an out set at 10 s gives in 10 s and
    // out 20 s. This keeps in at or before out, as startExport() passes them on.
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
    if (!isExporting()) {
        startExport();
        return;
    }
    for (ClipExport *clip : running)
        clip->cancel();
}

void ClipPanel::startExport()
{
    if (!in || !out) {
        qDebug() << "    No clip to export: set its Mark in and Mark out first.";
        emit said(QStringLiteral("No clip to export: set its Mark in and Mark out first."));
        return;
    }
    // Every stream is checked before the first export is made, so a refusal leaves no other
    // camera's clip under way.
    const std::vector<ClipSource> streams = source();
    for (const ClipSource &stream : streams) {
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
    }
    // An export that has ended may still have a pipeline to take down, so it is destroyed only
    // when isFinished() says so. The plain pointers in running must not outlive their owners here,
    // so they are cleared too.
    exports.remove_if([](const std::unique_ptr<ClipExport> &ended) { return ended->isFinished(); });
    running.clear();
    QStringList paths;
    for (size_t camera = 0; camera < streams.size(); ++camera) {
        // All cameras share the same marks, so the number alone keeps their files apart: two
        // streams give "-camera1" and "-camera2", a single one no suffix.
        const QString suffix = streams.size() > 1 ? QStringLiteral("-camera%1").arg(camera + 1) : QString();
        const QString path
            = QFileInfo(QStringLiteral("clip-%1-%2%3.mp4").arg(fileNameTime(*in), fileNameTime(*out), suffix))
                  .absoluteFilePath();
        exports.push_back(std::make_unique<ClipExport>(streams[camera], *in, *out, path));
        running.push_back(exports.back().get());
        connect(running.back(), &ClipExport::progressed, this, &ClipPanel::showProgress);
        connect(running.back(), &ClipExport::ended, this, &ClipPanel::exportEnded);
        paths << path;
    }
    progress->setValue(0);
    exportPush->setText(QStringLiteral("Cancel export"));
    emit said(QStringLiteral("Exporting %1.").arg(paths.join(QStringLiteral(", "))));
}

void ClipPanel::showProgress()
{
    // As far as the clip furthest behind.
    int least = 1000;
    // A clip that has ended counts as full, even if it failed early, so it can't hold the bar
    // back: one ended and one at 400 show 400.
    for (const ClipExport *clip : running)
        least = std::min(least, clip->isRunning() ? clip->progress() : 1000);
    progress->setValue(least);
}

void ClipPanel::exportEnded()
{
    // This runs once for each clip, and only the last gets past here; that needs a clip to stop
    // counting as running before it signals its end.
    if (isExporting())
        return;
    QStringList outcomes;
    for (const ClipExport *clip : running)
        outcomes << clip->outcome();
    emit said(outcomes.join(QStringLiteral("; ")) + QLatin1Char('.'));
    running.clear();
    progress->setValue(0);
    exportPush->setText(QStringLiteral("Export clip"));
}
