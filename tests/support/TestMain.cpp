// Test entry: a Qt application object on the main thread (widgets available
// under the offscreen or Xvfb platform), then GoogleTest.
#include <QApplication>

#include <gmock/gmock.h>

#include <csignal>

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleMock(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
