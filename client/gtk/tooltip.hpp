#pragma once
// Tooltips stay inside the window they belong to. GTK keeps a tooltip on its
// monitor only, so one of a button at a window's edge hangs over that edge
// (and is cut where the window is all that is shown, or sits on another
// program's window).
#include <gtk/gtk.h>

namespace tessal::client::gtk {

// Where a tooltip of the given size goes for an anchor rectangle (root
// coordinates): centred under it, above it when below would leave the
// bounds, slid sideways into them; one larger than the bounds keeps their
// top left corner.
GdkRectangle place_tooltip(const GdkRectangle& anchor, int width, int height, const GdkRectangle& bounds);

// Installs, once per process, what keeps every tooltip window inside the
// window it is shown for (its transient parent), also once its size changes.
void keep_tooltips_inside_windows();

}  // namespace tessal::client::gtk
