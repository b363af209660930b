// The real peers of the voice loop, for the end-to-end tests: the torvane-backend program
// (account service and live proxy) relaying to the voice-service stand-in, the real codex
// app-server with its scripted model server, the test keyring, and a store wired to them.
#pragma once

#include "Backend/Store/AppStore.h"
#include "support/AsyncTestSupport.h"
#include "support/MemoryTraceSink.h"
#include "support/ScopedEnvironment.h"
#include "support/peers/LivePeers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class LiveRoadEndToEnd : public ::testing::Test, protected LivePeers {
protected:
    testing_support::TempDir dir;
    std::shared_ptr<testing_support::MemoryTraceSink> sink = std::make_shared<testing_support::MemoryTraceSink>();
    std::unique_ptr<ScopedEnvironment> environment;
    QString keychainService;
    // Read by SetUp when it builds the store.
    LiveConnectTiming connectTiming;
    std::unique_ptr<AppStore> store;

    LiveRoadEndToEnd();
    void SetUp() override;
    void TearDown() override;

    // Signs in with the code the backend mailed.
    void signIn();
    // The kinds of the user-audio frames the stand-in received ("realtime_input.activityStart", ...).
    std::vector<std::string> userAudioKinds() const;
    std::optional<GeminiLiveStandIn::Frame> lastFrame(const std::string &kind) const;
};
