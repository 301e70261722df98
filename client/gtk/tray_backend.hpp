#pragma once
// The Linux tray back end: an AppIndicator icon (libayatana-appindicator3, or
// the older libappindicator3, loaded at run time) with a GTK menu. Every GTK
// and AppIndicator call runs on the GTK main thread; the icon's loop and its
// menu actions run on the thread that calls Icon::run().
#include <memory>

#include "platform/tray.hpp"

namespace tessal::client::gtk {

// Needs gtk_init done and the GTK main loop running on the default context.
std::shared_ptr<platform::tray::Backend> make_tray_backend();

}  // namespace tessal::client::gtk
