#pragma once

#include "session/app.h"
#include "terminal/key_event.h"

namespace kestrel {

// Pasted text goes into the focused text field of a dialog as if typed one
// character at a time, through that dialog's own key handling; its control
// characters (line breaks, tabs) are dropped, never taken for Enter or Tab.
// Anywhere else, where a character is a command or a hotkey, the paste is
// dropped whole.
void handle_paste(App& app, const ui::Paste& paste);

}  // namespace kestrel
