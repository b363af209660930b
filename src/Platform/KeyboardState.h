// Asks the display server whether a key is held down at this moment. Main thread (it uses the
// application's own display connection).
#pragma once

#include <QtGlobal>

#include <optional>

namespace KeyboardState {

// Whether the key with this native scan code (an X11 keycode) is down now; nothing when the
// display server cannot tell (Wayland, offscreen, no application).
std::optional<bool> isKeyDown(quint32 nativeScanCode);

}  // namespace KeyboardState
