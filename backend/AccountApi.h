// The account API's two endpoints as functions from a request body to an
// answer (status and JSON body): "/api/app/request-code" issues a six-digit
// code and writes it to the log; "/api/app/verify-code" checks it and returns a
// new login token. Every failure is the envelope
// {"error": {"code": ..., "message": ...}}. Main thread.
#pragma once

#include "AccountDatabase.h"
#include "BackendLog.h"
#include "SignInCodes.h"

#include <QByteArray>

class AccountApi {
public:
    struct Answer {
        int status = 200;
        QByteArray body;  // JSON
    };

    // Larger request bodies are refused (413) before they are parsed.
    static constexpr qsizetype kMaxBodyBytes = 16 * 1024;

    AccountApi(AccountDatabase &database, SignInCodes &codes, BackendLog &log);

    Answer requestCode(const QByteArray &body);
    Answer verifyCode(const QByteArray &body);

    static Answer error(int status, const char *code, const QString &message);

private:
    AccountDatabase &m_database;
    SignInCodes &m_codes;
    BackendLog &m_log;
};
