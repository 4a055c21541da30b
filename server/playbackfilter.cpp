#include "playbackfilter.h"

#include "playrate.h"
#include "streamsettings.h"

#include <gst/rtp/rtp.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace replay {

namespace {

struct TrickMode
{
    GstSeekFlags flags = GST_SEEK_FLAG_NONE;
    GstClockTime interval = 0;

    bool keyFramesOnly() const { return flags & GST_SEEK_FLAG_TRICKMODE_KEY_UNITS; }
    bool withoutBFrames() const { return flags & GST_SEEK_FLAG_TRICKMODE_FORWARD_PREDICTED; }
};

struct FilterState
{
    Timeline timeline;

    // Written by the thread that seeks, read when the new segment arrives.
    std::mutex mutex;
    TrickMode requested;
    // Where the last forward seek asked its range to start, in the file.
    GstClockTime requestedStart = GST_CLOCK_TIME_NONE;

    // Streaming thread only.
    TrickMode active;
    GstClockTime lastKeyFrame = GST_CLOCK_TIME_NONE;
    bool dropped = false;
    VideoCodec codec = VideoCodec::H264;
    int nalLengthSize = 4;
};

gint64 toFilePosition(const Timeline &timeline, gint64 position)
{
    const auto wallClock = static_cast<GstClockTime>(position);
    if (wallClock >= timeline.origin)
        return static_cast<gint64>(timeline.positionOf(wallClock));
    // rtspsrc opens ONVIF sessions with stream time 0, so until its first
    // seek it seeks from "the current position" to times just after 1900,
    // and plain clients send npt: such small times are offsets into the
    // recording. Any other time before the recording is its beginning.
    return wallClock <= timeline.duration ? static_cast<gint64>(wallClock) : 0;
}

GstEvent *translateSeek(FilterState &state, GstEvent *seek)
{
    gdouble rate = 1.0;
    GstFormat format = GST_FORMAT_UNDEFINED;
    GstSeekFlags flags = GST_SEEK_FLAG_NONE;
    GstSeekType startType = GST_SEEK_TYPE_NONE;
    GstSeekType stopType = GST_SEEK_TYPE_NONE;
    gint64 start = -1;
    gint64 stop = -1;
    gst_event_parse_seek(seek, &rate, &format, &flags, &startType, &start, &stopType, &stop);
    if (format != GST_FORMAT_TIME)
        return nullptr;
    // The segment's rate is the one the PLAY is answered with.
    rate = playedRate(rate);
    GstClockTime interval = 0;
    gst_event_parse_seek_trickmode_interval(seek, &interval);

    if (startType == GST_SEEK_TYPE_SET)
        start = toFilePosition(state.timeline, start);
    else if (rate < 0 && startType == GST_SEEK_TYPE_NONE) {
        // Reverse play runs down to the beginning of the archive.
        startType = GST_SEEK_TYPE_SET;
        start = 0;
    }
    if (stopType == GST_SEEK_TYPE_SET) {
        stop = toFilePosition(state.timeline, stop);
    } else if (stopType == GST_SEEK_TYPE_NONE) {
        // Sources that never end by themselves stop with the archive.
        stopType = GST_SEEK_TYPE_SET;
        stop = static_cast<gint64>(state.timeline.duration);
    }

    // Plain RTSP clients write a backwards range from its high end down; a segment runs low to high.
    if (startType == GST_SEEK_TYPE_SET && stopType == GST_SEEK_TYPE_SET && start > stop)
        std::swap(start, stop);

    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.requested.flags = flags;
        state.requested.interval = interval;
        state.requestedStart
            = rate > 0 && startType == GST_SEEK_TYPE_SET ? static_cast<GstClockTime>(start) : GST_CLOCK_TIME_NONE;
    }

    GstEvent *translated = gst_event_new_seek(rate, format, flags, startType, start, stopType, stop);
    gst_event_set_seek_trickmode_interval(translated, interval);
    gst_event_set_seqnum(translated, gst_event_get_seqnum(seek));
    return translated;
}

using SharedFilterState = std::shared_ptr<FilterState>;

FilterState &filterStateOf(gpointer data)
{
    return **static_cast<SharedFilterState *>(data);
}

void deleteFilterState(gpointer data)
{
    delete static_cast<SharedFilterState *>(data);
}

GstPadProbeReturn onUpstreamEvent(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEEK)
        return GST_PAD_PROBE_OK;
    GstEvent *translated = translateSeek(filterStateOf(data), event);
    if (translated) {
        gst_event_unref(event);
        info->data = translated;
    }
    return GST_PAD_PROBE_OK;
}

// Reads Exp-Golomb codes from a NAL unit, skipping emulation prevention bytes.
class BitReader
{
public:
    BitReader(const guint8 *data, gsize size)
    {
        int zeros = 0;
        for (gsize i = 0; i < size && m_bytes.size() < kEnoughBytes; ++i) {
            if (zeros >= 2 && data[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = data[i] == 0 ? zeros + 1 : 0;
            m_bytes.push_back(data[i]);
        }
    }

    bool readBit(bool &bit)
    {
        if (m_position >= m_bytes.size() * 8)
            return false;
        bit = (m_bytes[m_position / 8] >> (7 - m_position % 8)) & 1;
        ++m_position;
        return true;
    }

    bool readUnsignedExpGolomb(guint32 &value)
    {
        int leadingZeros = 0;
        bool bit = false;
        while (readBit(bit) && !bit) {
            if (++leadingZeros > 31)
                return false;
        }
        if (!bit)
            return false;
        guint32 suffix = 0;
        for (int i = 0; i < leadingZeros; ++i) {
            if (!readBit(bit))
                return false;
            suffix = (suffix << 1) | (bit ? 1 : 0);
        }
        value = (1u << leadingZeros) - 1 + suffix;
        return true;
    }

private:
    // The slice type sits within the first few bytes of a slice header.
    static constexpr gsize kEnoughBytes = 16;

    std::vector<guint8> m_bytes;
    gsize m_position = 0;
};

constexpr int kH264SliceNonIdr = 1;
constexpr int kH264SliceIdr = 5;
constexpr guint32 kH264SliceTypeB = 1;
constexpr int kH265LastVcl = 31;
constexpr int kH265FirstIrap = 16;
constexpr int kH265LastIrap = 23;
constexpr guint32 kH265SliceTypeB = 0;

bool isH264BSlice(const guint8 *nal, gsize size)
{
    BitReader reader(nal + 1, size - 1);
    guint32 firstMacroblock = 0;
    guint32 sliceType = 0;
    return reader.readUnsignedExpGolomb(firstMacroblock) && reader.readUnsignedExpGolomb(sliceType)
        && sliceType % 5 == kH264SliceTypeB;
}

// The first slice segment of a picture; x265 writes no extra slice header
// bits, so the slice type follows the parameter set id.
bool isH265BSlice(const guint8 *nal, gsize size, int type)
{
    if (size < 2)
        return false;
    BitReader reader(nal + 2, size - 2);
    bool firstSegment = false;
    bool noOutputOfPriorPictures = false;
    guint32 parameterSet = 0;
    guint32 sliceType = 0;
    if (!reader.readBit(firstSegment) || !firstSegment)
        return false;
    if (type >= kH265FirstIrap && type <= kH265LastIrap && !reader.readBit(noOutputOfPriorPictures))
        return false;
    return reader.readUnsignedExpGolomb(parameterSet) && reader.readUnsignedExpGolomb(sliceType)
        && sliceType == kH265SliceTypeB;
}

// True when the first slice of a length-prefixed access unit is a B slice.
bool isBFrame(GstBuffer *buffer, VideoCodec codec, int lengthSize)
{
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return false;
    bool result = false;
    gsize offset = 0;
    while (offset + lengthSize <= map.size) {
        gsize nalSize = 0;
        for (int i = 0; i < lengthSize; ++i)
            nalSize = (nalSize << 8) | map.data[offset + i];
        offset += lengthSize;
        if (nalSize == 0 || nalSize > map.size - offset)
            break;
        const guint8 *nal = map.data + offset;
        if (codec == VideoCodec::H265) {
            const int type = (nal[0] >> 1) & 0x3f;
            if (type <= kH265LastVcl) {
                result = isH265BSlice(nal, nalSize, type);
                break;
            }
        } else {
            const int type = nal[0] & 0x1f;
            if (type == kH264SliceNonIdr || type == kH264SliceIdr) {
                result = isH264BSlice(nal, nalSize);
                break;
            }
        }
        offset += nalSize;
    }
    gst_buffer_unmap(buffer, &map);
    return result;
}

void readCodecConfig(FilterState &state, GstCaps *caps)
{
    const GstStructure *structure = gst_caps_get_structure(caps, 0);
    state.codec = gst_structure_has_name(structure, "video/x-h265") ? VideoCodec::H265 : VideoCodec::H264;
    const GValue *value = gst_structure_get_value(structure, "codec_data");
    if (!value || !GST_VALUE_HOLDS_BUFFER(value))
        return;
    GstBuffer *codecData = gst_value_get_buffer(value);
    // avcC keeps the NAL length size, minus one, in the low bits of byte 4;
    // hvcC in those of byte 21.
    const gsize at = state.codec == VideoCodec::H265 ? 21 : 4;
    guint8 lengthSizeMinusOne = 0;
    if (gst_buffer_extract(codecData, at, &lengthSizeMinusOne, 1) == 1)
        state.nalLengthSize = (lengthSizeMinusOne & 3) + 1;
}

bool keepFrame(FilterState &state, GstBuffer *buffer)
{
    if (state.active.keyFramesOnly()) {
        if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
            return false;
        const GstClockTime time = GST_BUFFER_PTS(buffer);
        if (state.active.interval > 0 && GST_CLOCK_TIME_IS_VALID(time) && GST_CLOCK_TIME_IS_VALID(state.lastKeyFrame)) {
            const GstClockTime distance
                = time > state.lastKeyFrame ? time - state.lastKeyFrame : state.lastKeyFrame - time;
            if (distance < state.active.interval)
                return false;
        }
        state.lastKeyFrame = time;
        return true;
    }
    if (state.active.withoutBFrames())
        return !isBFrame(buffer, state.codec, state.nalLengthSize);
    return true;
}

GstPadProbeReturn onDownstream(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto &state = filterStateOf(data);
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
            const std::lock_guard<std::mutex> lock(state.mutex);
            state.active = state.requested;
            state.lastKeyFrame = GST_CLOCK_TIME_NONE;
            state.dropped = false;
        } else if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
            GstCaps *caps = nullptr;
            gst_event_parse_caps(event, &caps);
            readCodecConfig(state, caps);
        }
        return GST_PAD_PROBE_OK;
    }

    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!keepFrame(state, buffer)) {
        state.dropped = true;
        return GST_PAD_PROBE_DROP;
    }
    // Key frames shown on their own each start a new run of pictures.
    if (state.dropped && state.active.keyFramesOnly()) {
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        info->data = buffer;
    }
    state.dropped = false;
    return GST_PAD_PROBE_OK;
}

// The demuxer lands a seek on the key frame before its target, and the segment's running time
// counts from there: the sinks would send the target's frame as long after the PLAY as the frames
// before it take to play. Leaving the bin, the running time counts from the target instead. The
// frames before it, which the client decodes but does not show, then have none, and the sinks
// send them at once; the target's frame goes as the range starts. The segment's start and stream
// times stay, so positions, and the range the server answers with, still begin at the key frame.
GstPadProbeReturn onSegmentOut(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT)
        return GST_PAD_PROBE_OK;
    auto &state = filterStateOf(data);
    GstClockTime target = GST_CLOCK_TIME_NONE;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        target = state.requestedStart;
    }
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(event, &segment);
    if (segment->format != GST_FORMAT_TIME || segment->rate <= 0 || !GST_CLOCK_TIME_IS_VALID(target)
        || target <= segment->start || (GST_CLOCK_TIME_IS_VALID(segment->stop) && target >= segment->stop))
        return GST_PAD_PROBE_OK;
    const GstClockTime runUp = gst_segment_to_running_time(segment, GST_FORMAT_TIME, target);
    GstSegment fromTarget = *segment;
    if (!GST_CLOCK_TIME_IS_VALID(runUp)
        || !gst_segment_offset_running_time(&fromTarget, GST_FORMAT_TIME, -static_cast<gint64>(runUp)))
        return GST_PAD_PROBE_OK;
    GstEvent *moved = gst_event_new_segment(&fromTarget);
    gst_event_set_seqnum(moved, gst_event_get_seqnum(event));
    gst_event_unref(event);
    info->data = moved;
    return GST_PAD_PROBE_OK;
}

// GOPs a reverse stream sends ahead of the one being played.
constexpr size_t kGopsAhead = 2;

struct PacingState
{
    bool reverse = false;
    GstClockTime segmentStop = GST_CLOCK_TIME_NONE;
    // Starts of the GOPs sent so far, latest first, as far back as pacing needs.
    std::deque<GstClockTime> gopStarts;
};

void pacePacket(PacingState &state, GstBuffer *packet)
{
    const GstClockTime time = GST_BUFFER_PTS(packet);
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return;
    const bool keyFrame = !GST_BUFFER_FLAG_IS_SET(packet, GST_BUFFER_FLAG_DELTA_UNIT);
    if (keyFrame && (state.gopStarts.empty() || time != state.gopStarts.front())) {
        state.gopStarts.push_front(time);
        if (state.gopStarts.size() > kGopsAhead + 2)
            state.gopStarts.pop_back();
        // Each GOP is a run of its own, which the replay header marks.
        GST_BUFFER_FLAG_SET(packet, GST_BUFFER_FLAG_DISCONT);
    }
    if (state.gopStarts.empty())
        return;
    // Sinks in reverse play wait for a packet's end.
    const GstClockTime end = state.gopStarts.size() > kGopsAhead + 1 ? state.gopStarts.back() : state.segmentStop;
    if (GST_CLOCK_TIME_IS_VALID(end) && end > time)
        GST_BUFFER_DURATION(packet) = end - time;
}

GstPadProbeReturn onPayloadedData(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto &state = *static_cast<PacingState *>(data);
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
            const GstSegment *segment = nullptr;
            gst_event_parse_segment(event, &segment);
            state = PacingState();
            state.reverse = segment->rate < 0;
            state.segmentStop = segment->stop;
        }
        return GST_PAD_PROBE_OK;
    }
    if (!state.reverse)
        return GST_PAD_PROBE_OK;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList *list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        const guint length = gst_buffer_list_length(list);
        for (guint index = 0; index < length; ++index)
            pacePacket(state, gst_buffer_list_get_writable(list, index));
        info->data = list;
    } else {
        GstBuffer *packet = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        pacePacket(state, packet);
        info->data = packet;
    }
    return GST_PAD_PROBE_OK;
}

void deletePacing(gpointer data)
{
    delete static_cast<PacingState *>(data);
}

// The replay header extension as rtponviftimestamp writes it: an NTP
// timestamp, then a byte of flags.
constexpr guint16 kReplayHeaderProfile = 0xABAC;
constexpr guint kReplayHeaderWords = 3;
constexpr guint8 kDiscontinuityFlag = 1 << 5;

struct GapState
{
    Timeline timeline;
    bool reverse = false;
    // Since the last segment: whether a packet came, and the piece furthest
    // along in the playing direction that one came from.
    bool started = false;
    GstClockTime furthestPiece = 0;
};

void placeOnWallClock(GapState &state, GstBuffer *packet)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(packet, GST_MAP_READWRITE, &rtp))
        return;
    guint16 profile = 0;
    gpointer data = nullptr;
    guint words = 0;
    if (gst_rtp_buffer_get_extension_data(&rtp, &profile, &data, &words) && profile == kReplayHeaderProfile
        && words >= kReplayHeaderWords) {
        auto *header = static_cast<guint8 *>(data);
        constexpr guint64 ntpSecond = G_GUINT64_CONSTANT(1) << 32;
        // The timestamp is only 4-byte aligned in the packet, so it is copied, not loaded in place.
        guint64 ntp = 0;
        std::memcpy(&ntp, header, sizeof ntp);
        // Rounding undoes the truncation to NTP fractions, so positions at piece boundaries stay exact.
        const GstClockTime wallClock = gst_util_uint64_scale_round(GUINT64_FROM_BE(ntp), GST_SECOND, ntpSecond);
        const GstClockTime position = wallClock - state.timeline.origin;
        const GstClockTime moved = state.timeline.wallClockOf(position);
        ntp = GUINT64_TO_BE(gst_util_uint64_scale(moved, ntpSecond, GST_SECOND));
        std::memcpy(header, &ntp, sizeof ntp);
        const GstClockTime piece = state.timeline.pieceOf(position);
        const bool further = state.reverse ? piece < state.furthestPiece : piece > state.furthestPiece;
        if (state.started && further)
            header[8] |= kDiscontinuityFlag;
        if (!state.started || further)
            state.furthestPiece = piece;
        state.started = true;
    }
    gst_rtp_buffer_unmap(&rtp);
}

GstPadProbeReturn onTimestampedData(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto &state = *static_cast<GapState *>(data);
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
            const GstSegment *segment = nullptr;
            gst_event_parse_segment(event, &segment);
            state.reverse = segment->rate < 0;
            state.started = false;
        }
        return GST_PAD_PROBE_OK;
    }
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList *list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        const guint length = gst_buffer_list_length(list);
        for (guint index = 0; index < length; ++index)
            placeOnWallClock(state, gst_buffer_list_get_writable(list, index));
        info->data = list;
    } else {
        GstBuffer *packet = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        placeOnWallClock(state, packet);
        info->data = packet;
    }
    return GST_PAD_PROBE_OK;
}

} // namespace

void attachGapTimestamps(GstPad *pad, const Timeline &timeline)
{
    auto *state = new GapState;
    state->timeline = timeline;
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST
                                                   | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      onTimestampedData, state, [](gpointer data) { delete static_cast<GapState *>(data); });
}

void attachReversePlayback(GstPad *pad)
{
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST
                                                   | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      onPayloadedData, new PacingState, deletePacing);
}

void attachPlaybackFilter(GstPad *sink, GstPad *source, const Timeline &timeline, bool filterFrames)
{
    const auto state = std::make_shared<FilterState>();
    state->timeline = timeline;
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent, new SharedFilterState(state),
                      deleteFilterState);
    if (filterFrames) {
        gst_pad_add_probe(sink,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          onDownstream, new SharedFilterState(state), deleteFilterState);
    }
    gst_pad_add_probe(source, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onSegmentOut, new SharedFilterState(state),
                      deleteFilterState);
}

} // namespace replay
