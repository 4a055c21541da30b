#pragma once

#include "pipeline/recordingextent.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <vector>

// The recording at a glance: its extent, ticks in local time that follow the zoom, the holes known
// in it and the position. A click asks for a seek there, a drag for seeks as it goes and one where
// it is let go; the wheel zooms around the pointer. Times are stream clock times. With several
// cameras, each has a lane of its own, the first camera's the first, with its recording and its
// holes; the extent is that of them all.
class RecordingTimeline : public QWidget
{
    Q_OBJECT

public:
    explicit RecordingTimeline(QWidget *parent = nullptr);

    // A new stream: nothing known of it yet.
    void clear();
    void setExtent(const Extent &recording);
    // A range the server answered a PLAY with. Without an extent from the description, the
    // ranges played so far stand for it, and the stream is a recording.
    void addPlayedRange(const Extent &range);
    // The lanes of the cameras: one for each, the first one's first; and what is known of the
    // recording of the camera of a lane after the first.
    void setLaneCount(int count);
    void clearLane(int lane);
    void setLaneExtent(int lane, const Extent &recording);
    void addLanePlayedRange(int lane, const Extent &range);
    void addLaneHole(int lane, gint64 from, gint64 to);
    // A live stream has no extent and takes no seek.
    void setLive();
    void setPosition(gint64 position);
    void addHole(gint64 from, gint64 to);
    // The ends of the clip marked for export, either of which may be unset.
    void setMarks(std::optional<gint64> in, std::optional<gint64> out);

    std::optional<Extent> extent() const { return recording; }
    const std::vector<Extent> &holes() const { return lanes.front().holes; }
    int laneCount() const { return int(lanes.size()); }
    std::optional<Extent> laneExtent(int lane) const { return lanes[size_t(lane)].recording; }
    const std::vector<Extent> &laneHoles(int lane) const { return lanes[size_t(lane)].holes; }
    bool isLive() const { return live; }
    // Where a time is drawn, and the time a point stands for, within the recording.
    int xOf(gint64 time) const;
    gint64 timeAt(int x) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void seekRequested(gint64 position);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    // What is known of one camera's recording.
    struct Lane
    {
        std::optional<Extent> recording;
        bool described = false; // the extent is the description's, not the played ranges'
        std::vector<Extent> holes;
    };

    // The extent of all lanes, after one of them changed; a view of the whole stays so.
    void takeExtents(bool wholeView);
    void seekAt(int x);
    void paintTicks(QPainter &painter, const QRect &bar) const;
    void paintMarks(QPainter &painter, const QRect &bar) const;

    std::vector<Lane> lanes{1};
    std::optional<Extent> recording; // of all lanes
    Extent view{0, 0};               // the part of the recording drawn
    bool live = false;
    std::optional<gint64> position;
    std::optional<gint64> markIn;
    std::optional<gint64> markOut;
    bool dragging = false;
    QElapsedTimer sinceScrub;
    std::optional<gint64> sought; // by the last seek asked for
    int pointer = 0;              // where a drag is
    QTimer scrubLater;            // a move that came too soon after the last seek
};
