/*
 * Starts the Qt application with a name and a --help option, shows one player window and runs the
 * event loop until quit.
 */
#include "player/videoplayer.h"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Orvela core POC"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Orvela core POC"));
    parser.addHelpOption();
    parser.process(app);

    VideoPlayer player;
    player.show();
    return app.exec();
}
