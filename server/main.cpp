#include "accounts.h"
#include "admission.h"
#include "archive.h"
#include "clientkeeper.h"
#include "descriptors.h"
#include "handles.h"
#include "livefactory.h"
#include "mediafactory.h"
#include "options.h"
#include "playrate.h"
#include "requestlog.h"

#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace replay;

constexpr const char *kProgramName = "replay-server";
constexpr const char *kBindAddress = "127.0.0.1";

constexpr int kExitBindFailed = 1;
constexpr int kExitArchiveFailed = 1;
constexpr int kExitNoDescriptors = 1;
constexpr int kExitBadOptions = 2;

// Returning G_SOURCE_CONTINUE keeps the signal source installed, so a further signal also lands
// here instead of ending the process.
gboolean quitLoop(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_CONTINUE;
}

SourcePtr quitOnSignal(int signum, GMainLoop *loop)
{
    SourcePtr source(g_unix_signal_source_new(signum));
    g_source_set_callback(source.get(), quitLoop, loop, nullptr);
    g_source_attach(source.get(), nullptr);
    return source;
}

// Returning REMOVE makes the filter close the client and leaves its result list empty, so serve()
// has nothing to free.
GstRTSPFilterResult dropClient(GstRTSPServer *, GstRTSPClient *, gpointer)
{
    return GST_RTSP_FILTER_REMOVE;
}

std::string mountPathOf(int camera)
{
    return "/replay/RI1_CAM-" + std::to_string(camera) + "-VIDEO-1";
}

std::unique_ptr<Archive> openArchive(const ServerOptions &options, int camera, GMainLoop *loop)
{
    if (!options.archiveOf(camera).empty())
        return std::make_unique<Archive>(options.archiveOf(camera));
    const GstClockTime duration = static_cast<GstClockTime>(options.recording.durationSeconds) * GST_SECOND;
    const Timeline timeline{options.startOf(camera), duration, options.gapsOf(camera)};
    RecordingSettings recording = options.recording;
    if (options.numberedCameras)
        recording.camera = camera;
    return std::make_unique<Archive>(options.stream, recording, timeline, loop, options.recordingCache);
}

// The sessions the descriptor limit leaves room for beside those open now, up to the number
// asked for; 0 when it holds none.
int sessionLimit(int wanted)
{
    const int limit = descriptorLimit();
    if (limit == 0)
        return wanted;
    const int fit = std::max(0, (freeDescriptors() - kSpareDescriptors) / kDescriptorsPerSession);
    if (fit == 0)
        std::cerr << kProgramName << ": the descriptor limit of " << limit << " holds no session" << std::endl;
    else if (fit < wanted)
        std::cerr << kProgramName << ": the descriptor limit of " << limit << " holds " << fit
                  << " sessions: serving at most " << fit << ", not " << wanted << std::endl;
    return std::min(fit, wanted);
}

int serve(const ServerOptions &options)
{
    // A live camera is a plain RTSP server; only recordings are replayed.
    GObjectPtr<GstRTSPServer> server(options.live ? gst_rtsp_server_new() : gst_rtsp_onvif_server_new());
    gst_rtsp_server_set_address(server.get(), kBindAddress);
    // Service "0" makes the kernel choose the port; it is read back once bound.
    gst_rtsp_server_set_service(server.get(), std::to_string(options.port).c_str());
    // Clients are served from the main loop, so dropping them at exit cannot
    // race a client thread still reading from its connection.
    const GObjectPtr<GstRTSPThreadPool> threads(gst_rtsp_server_get_thread_pool(server.get()));
    gst_rtsp_thread_pool_set_max_threads(threads.get(), 0);

    // Creating the listener ourselves, unlike gst_rtsp_server_attach, keeps the bind error.
    GError *rawError = nullptr;
    SourcePtr listener(gst_rtsp_server_create_source(server.get(), nullptr, &rawError));
    const ErrorPtr error(rawError);
    if (!listener) {
        std::cerr << kProgramName << ": cannot listen on " << kBindAddress << ':' << options.port << ": "
                  << error->message << std::endl;
        return kExitBindFailed;
    }

    const MainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    const SourcePtr onInterrupt = quitOnSignal(SIGINT, loop.get());
    const SourcePtr onTerminate = quitOnSignal(SIGTERM, loop.get());

    // The listener is attached only once the archives exist, so no client
    // is answered before there is something to serve.
    std::vector<std::unique_ptr<Archive>> archives;
    std::vector<GObjectPtr<GstRTSPMediaFactory>> factories;
    if (options.live) {
        factories.push_back(createLiveFactory(options.stream));
    } else {
        for (int camera = 1; camera <= options.cameras; ++camera) {
            try {
                archives.push_back(openArchive(options, camera, loop.get()));
            } catch (const ArchiveError &archiveError) {
                std::cerr << kProgramName << ": " << archiveError.what() << std::endl;
                return options.archiveOf(camera).empty() ? kExitArchiveFailed : kExitBadOptions;
            }
            if (archives.back()->interrupted())
                return EXIT_SUCCESS;
            const Archive &archive = *archives.back();
            const Timeline timeline{options.startOf(camera), archive.duration(), options.gapsOf(camera)};
            try {
                checkFitsClock(timeline);
            } catch (const OptionError &unfit) {
                std::cerr << kProgramName << ": " << unfit.what() << std::endl;
                return kExitBadOptions;
            }
            factories.push_back(createMediaFactory({archive.path(), archive.videoCodec(), timeline, options.stream}));
        }
        watchReplaySessions(server.get());
    }

    // Counted once all but the sessions' descriptors are open.
    const int maxSessions = sessionLimit(options.maxSessions);
    if (maxSessions == 0)
        return kExitNoDescriptors;
    const bool restricted = !options.account.user.empty();
    const GObjectPtr<GstRTSPAuth> admission = createAdmission(maxSessions, restricted);
    gst_rtsp_server_set_auth(server.get(), admission.get());

    const GObjectPtr<GstRTSPMountPoints> mounts(gst_rtsp_server_get_mount_points(server.get()));
    for (size_t camera = 1; camera <= factories.size(); ++camera) {
        GObjectPtr<GstRTSPMediaFactory> &factory = factories[camera - 1];
        if (restricted)
            requireAccount(admission.get(), factory.get(), options.account);
        gst_rtsp_mount_points_add_factory(mounts.get(), mountPathOf(int(camera)).c_str(), factory.release());
    }
    keepClientsPastTheirCallbacks(server.get());
    logRequestsOf(server.get());
    // After the log, which shows what a refused request asked for.
    refuseRatesThatAreNoNumber(server.get());
    g_source_attach(listener.get(), nullptr);

    for (size_t camera = 1; camera <= factories.size(); ++camera)
        std::cout << "Serving rtsp://" << kBindAddress << ':' << gst_rtsp_server_get_bound_port(server.get())
                  << mountPathOf(int(camera)) << std::endl;

    g_main_loop_run(loop.get());

    // No client comes any more. Connected ones hold references to the server and their media;
    // once closed, each is released after the library's callbacks for it.
    listener.reset();
    gst_rtsp_server_client_filter(server.get(), dropClient, nullptr);
    releaseClosedClients();
    return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char **argv)
{
    ServerOptions options;
    try {
        options = parseOptions(argc, argv);
    } catch (const OptionError &error) {
        std::cerr << kProgramName << ": " << error.what() << std::endl;
        return kExitBadOptions;
    }

    const int status = serve(options);
    // The server, factory and pipelines were released when serve() returned; GStreamer must not be
    // used after this call.
    gst_deinit();
    return status;
}
