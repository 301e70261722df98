#pragma once
// Saves a window's picture once what it shows has settled, for the sample
// programs' reference screenshots. Settled means: the caller's own condition
// holds, every message of the logic was applied and a frame was drawn after
// the last one, every web view has loaded and drawn a frame of its page, and
// the picture stayed the same (but for a spinner's worth of pixels) over a few
// polls. A loaded machine only takes longer; the deadline is generous.
#include <chrono>
#include <functional>
#include <string>

#include <gtk/gtk.h>

namespace tessal::client::gtk {
class Renderer;
}

namespace tessal::client::gtk::sample {

struct SettledShot {
    std::string path;
    // Extra condition of the caller (a click done, the window sized); none: always.
    std::function<bool()> ready = {};
    // Wait at least this long after the first frame (a window manager's own pace).
    std::chrono::milliseconds at_least{0};
    std::chrono::milliseconds deadline{90000};
};

// Call once the renderer has drawn its first frame. Saves the picture to
// shot.path, then calls done(true), or done(false) when it could not be saved
// or the window did not settle before the deadline (the last picture is saved
// all the same, to look at).
void save_when_settled(GtkWidget* window, const Renderer& renderer, SettledShot shot, std::function<void(bool)> done);

}  // namespace tessal::client::gtk::sample
