/*
 * Brings the peers up in dependency order, upstream before backend and model server before
 * harness, because the later one is given the earlier one's address.
 */
#include "support/peers/LivePeers.h"

#include <gtest/gtest.h>

#include <optional>

using codex_test::CodexTestHarness;
using testing_support::runSync;

// GTEST_SKIP and ASSERT leave only this function, so a SetUp that goes on afterwards must check
// for a skip or failure itself.
void LivePeers::startPeers()
{
    if (CodexTestHarness::codexProgram().isEmpty())
        GTEST_SKIP() << "the codex program is not in the build tree";
    ASSERT_TRUE(upstream.listen());
    BackendProcess::Options options;
    options.dataFolder = QString::fromStdString(peersFolder.path()) + QStringLiteral("/backend");
    options.upstream = upstream.baseURL();
    options.apiKey = upstream.options().apiKey;
    ASSERT_TRUE(backend.start(options)) << backend.output().toStdString();
    ASSERT_TRUE(modelServer.start()) << modelServer.errorString().toStdString();
    harness = std::make_unique<CodexTestHarness>(modelServer.baseUrl());
    ASSERT_TRUE(harness->isValid()) << harness->errorString().toStdString();
}

void LivePeers::signInWithMailedCode(const std::string &email, const std::string &deviceName,
                                     AuthClient::Payload &payload)
{
    AuthClient client(backend.accountURL());
    runSync(client.requestCode(email));
    const std::optional<std::string> code = backend.codeFor(email);
    ASSERT_TRUE(code) << "no code was mailed to " << email;
    // Reached only with a code in hand; otherwise the caller's payload stays untouched.
    payload = runSync(client.verifyCode(email, *code, deviceName));
}
