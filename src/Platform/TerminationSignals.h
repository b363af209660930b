// SIGTERM, SIGINT and SIGHUP as a call on the main thread, so a stop from a terminal or a
// script ends the application as its Quit command does (the signal handler only writes to a pipe
// that the event loop watches). Main thread; call once.
#pragma once

#include <functional>

class QObject;

void onTerminationSignals(QObject *context, std::function<void()> handler);
