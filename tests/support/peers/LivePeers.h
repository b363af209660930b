// The real peers of the voice loop as the application meets them: the torvane-backend program
// (account service and live proxy) relaying to the voice-service stand-in, and the real codex
// app-server with its scripted model server. A test fixture derives from it and calls
// startPeers() from its SetUp.
#pragma once

#include "Backend/Account/AuthClient.h"
#include "support/AsyncTestSupport.h"
#include "support/backend/BackendProcess.h"
#include "support/codex/CodexTestHarness.h"
#include "support/codex/ScriptedModelServer.h"
#include "support/live/GeminiLiveStandIn.h"

#include <memory>
#include <string>

class LivePeers {
protected:
    // The backend's data; declared first so that it outlives the programs using it.
    testing_support::TempDir peersFolder;
    GeminiLiveStandIn upstream;
    BackendProcess backend;
    codex_test::ScriptedModelServer modelServer;
    std::unique_ptr<codex_test::CodexTestHarness> harness;

    // Starts all of them; fails the test (fatally) otherwise. Skips when the codex program is
    // not in the build tree.
    void startPeers();
    // The sign-in payload for email, with the code the backend mailed. Fails the test fatally
    // when no code came.
    void signInWithMailedCode(const std::string &email, const std::string &deviceName, AuthClient::Payload &payload);
};
