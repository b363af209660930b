// The observable connection state read by the windows. Main thread only; a write
// notifies only when the value really changes.
#pragma once

#include "Backend/Store/ConnectionState.h"

#include <QObject>

class ConnectionViewState : public QObject {
    Q_OBJECT

public:
    explicit ConnectionViewState(QObject *parent = nullptr) : QObject(parent) { }

    const ConnectionState &state() const { return m_state; }
    void setState(ConnectionState state);

    bool isConnected() const { return m_state.is(ConnectionState::Case::connected); }

signals:
    void stateChanged();

private:
    ConnectionState m_state;
};
