#include "Platform/KeyboardState.h"

#include <QGuiApplication>

#include <cstdlib>
#include <xcb/xcb.h>

namespace KeyboardState {

std::optional<bool> isKeyDown(quint32 nativeScanCode)
{
    if (nativeScanCode == 0 || nativeScanCode > 255 || !qGuiApp) {
        return std::nullopt;
    }
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection) {
        return std::nullopt;
    }
    // One round trip; the server answers with the keys as they are now, after every event it
    // has already sent us.
    xcb_query_keymap_reply_t *reply = xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr);
    if (!reply) {
        return std::nullopt;
    }
    const bool down = (reply->keys[nativeScanCode / 8] >> (nativeScanCode % 8)) & 1;
    std::free(reply);
    return down;
}

}  // namespace KeyboardState
