// Image, CircleAvatar, ProgressBar and ProgressRing.
#include <cmath>
#include <filesystem>
#include <memory>

#include "client/gtk/family.hpp"
#include "client/gtk/gobject.hpp"
#include "core/text.hpp"

namespace tessal::client::gtk {

namespace {

// Builds and updates the GTK widgets for pictures, avatars and progress indicators, through
// functions that register_media enters in the registry by control type. A create function builds
// the widgets and leaves its state in it.state; the apply, place and destroy functions cast that
// state back, so create has to come first. Avatar and Progress sit behind a shared_ptr because
// draw handlers and timers keep a raw pointer to them. Those draw handlers look the node up again
// at each paint and read its props then, so apply mostly sizes the widget, loads data or starts a
// timer, and then queues a redraw.
bool rgba_of(const Palette& pal, const json& v, GdkRGBA& out) {
    std::string css = pal.css(v);
    // On false, out can't be relied on: callers parse a second, known colour or skip the drawing.
    return !css.empty() && gdk_rgba_parse(&out, css.c_str());
}

// Gives the picture for a node's props, or an empty GRef when there is none to show. A string
// under b64_key settles the result by itself: if its bytes don't decode to a picture, src_key is
// not tried.
GRef<GdkPixbuf> load_pixbuf(Host& h, const json& p, const char* src_key, const char* b64_key) {
    if (b64_key && p.contains(b64_key) && p[b64_key].is_string()) {
        auto bytes = core::text::base64_decode_lenient(p[b64_key].get<std::string>());
        GRef<GdkPixbufLoader> loader = GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
        bool ok = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), nullptr);
        // Close runs even after a failed write, because a loader has to be closed before its last
        // reference goes. It stands first in the && so that a false ok can't skip it.
        ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
        // The pixbuf still belongs to the loader, which is released on return, so it is taken with
        // a reference of its own rather than adopted.
        if (ok)
            if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get())) return GRef<GdkPixbuf>::take(pb);
        return {};
    }
    std::string src = props::str(p, src_key);
    if (src.empty() || src.find("://") != std::string::npos) return {};  // no network here
    std::filesystem::path path = resolve_asset(src, h.assets_dir());
    // No GError is asked for: a missing file and a damaged one both come back as null, and callers
    // only learn that there is no picture.
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    return GRef<GdkPixbuf>::adopt(pb);
}

// ---- Image

struct ImageState {
    // The outer box holds the picture and the error content one above the other; apply_image shows
    // one of them at a time.
    GtkWidget* outer = nullptr;
    GtkWidget* image = nullptr;
    GtkWidget* error = nullptr;
};

GtkWidget* create_image(Host&, Item& it, const ui::ClientNode&) {
    ImageState st;
    st.outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    st.image = gtk_image_new();
    st.error = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(st.outer), st.image, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(st.outer), st.error, TRUE, TRUE, 0);
    // The state can be a plain copy here, unlike the avatar's, since no signal handler or timer
    // points at it.
    it.state = st;
    return st.outer;
}

// Scales the picture for the box given by w and h. An unknown fit name is treated like "contain",
// because the last branch of the scale choice catches it.
GRef<GdkPixbuf> fit_pixbuf(GdkPixbuf* pb, std::optional<double> w, std::optional<double> h, const std::string& fit) {
    int iw = gdk_pixbuf_get_width(pb), ih = gdk_pixbuf_get_height(pb);
    // The caller keeps its own reference to pb, so the unscaled picture is returned with a further
    // one.
    if ((!w && !h) || fit == "none") return GRef<GdkPixbuf>::take(pb);
    double bw = w.value_or(*h * iw / ih), bh = h.value_or(*w * ih / iw);
    if (fit == "fill")
        return GRef<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(pb, std::max(1, static_cast<int>(bw)),
                                                              std::max(1, static_cast<int>(bh)), GDK_INTERP_BILINEAR));
    // For a 400x200 picture in a 100x100 box, sx is 0.25 and sy is 0.5. "contain" takes 0.25 and
    // gives 100x50; "cover" takes 0.5, gives 200x100 and is cropped below.
    double sx = bw / iw, sy = bh / ih;
    double s = fit == "cover"        ? std::max(sx, sy)
               : fit == "fit_width"  ? sx
               : fit == "fit_height" ? sy
                                     : std::min(sx, sy);
    // Never enlarges: a 50x40 picture in a 100x100 box stays as it is, where "contain" would make
    // it 100x80.
    if (fit == "scale_down") s = std::min(1.0, std::min(sx, sy));
    // Truncation can reach 0 for very flat pictures, and GdkPixbuf needs sizes above 0: 1000x1
    // scaled by 0.1 becomes 100x1, not 100x0.
    int nw = std::max(1, static_cast<int>(iw * s)), nh = std::max(1, static_cast<int>(ih * s));
    GRef<GdkPixbuf> scaled = GRef<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(pb, nw, nh, GDK_INTERP_BILINEAR));
    if (fit != "cover") return scaled;
    // The crop may not reach outside the scaled picture, whose size was truncated and can fall a
    // pixel short of the box. In the 200x100 case the crop is 100x100, starting at x 50.
    int cw = std::min(nw, static_cast<int>(bw)), ch = std::min(nh, static_cast<int>(bh));
    // A sub-pixbuf shares its parent's pixels and keeps the parent alive, so scaled may go out of
    // scope here.
    return GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_subpixbuf(scaled.get(), (nw - cw) / 2, (nh - ch) / 2, cw, ch));
}

// The picture with its corners cut round (a number or per-corner radii).
GRef<GdkPixbuf> round_corners(GdkPixbuf* pb, const json& radius) {
    int w = gdk_pixbuf_get_width(pb), hh = gdk_pixbuf_get_height(pb);
    auto corner = [&](const char* k) {
        double r = radius.is_number() ? radius.get<double>() : props::num(radius, k, 0);
        // Half the shorter side is the limit, so neighbouring arcs can't overlap: a 100x40 picture
        // with radius 50 gets 20. A corner missing from a per-corner object stays square.
        return std::clamp(r, 0.0, std::min(w, hh) / 2.0);
    };
    double tl = corner("top_left"), tr = corner("top_right"), br = corner("bottom_right"), bl = corner("bottom_left");
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, hh);
    cairo_t* cr = cairo_create(surface);
    cairo_new_sub_path(cr);
    // Goes clockwise from the top right. cairo_arc first draws a line from the current point to
    // the start of the arc, which is what makes the straight edges. A radius of 0 leaves just the
    // corner point.
    cairo_arc(cr, w - tr, tr, tr, -G_PI / 2, 0);
    cairo_arc(cr, w - br, hh - br, br, 0, G_PI / 2);
    cairo_arc(cr, bl, hh - bl, bl, G_PI / 2, G_PI);
    cairo_arc(cr, tl, tl, tl, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    // The clip must be set before painting. A new ARGB32 surface is transparent, so what the clip
    // keeps out stays transparent in the result.
    cairo_clip(cr);
    gdk_cairo_set_source_pixbuf(cr, pb, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // This copies the pixels into a new pixbuf, so the surface can be destroyed right after.
    GdkPixbuf* out = gdk_pixbuf_get_from_surface(surface, 0, 0, w, hh);
    cairo_surface_destroy(surface);
    return GRef<GdkPixbuf>::adopt(out);
}

// Rebuilds the shown picture from its source. The widget holds only the fitted and rounded result,
// so a new size can't be worked out from that; the check on ch spares the loading and scaling when
// other props change.
void apply_image(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto& st = std::any_cast<ImageState&>(it.state);
    const json& p = n.props;
    if (!(props::has(ch, "src") || props::has(ch, "src_base64") || props::has(ch, "fit") || props::has(ch, "width") ||
          props::has(ch, "height") || props::has(ch, "color") || props::has(ch, "border_radius")))
        return;
    // Reads the full props rather than ch: a change of width alone still needs the source, the fit
    // and the radius.
    GRef<GdkPixbuf> pb = load_pixbuf(h, p, "src", "src_base64");
    if (pb) {
        GRef<GdkPixbuf> fitted = fit_pixbuf(pb.get(), props::opt_num(p, "width"), props::opt_num(p, "height"),
                                            props::str(p, "fit", "contain"));
        // Rounding comes after fitting, so the radii count in pixels of the shown picture and not
        // of the source.
        if (p.contains("border_radius")) fitted = round_corners(fitted.get(), p["border_radius"]);
        gtk_image_set_from_pixbuf(GTK_IMAGE(st.image), fitted.get());
    } else {
        gtk_image_clear(GTK_IMAGE(st.image));
    }
    // Exactly one of the two is visible. An image without any source also shows the error box.
    gtk_widget_set_visible(st.image, static_cast<bool>(pb));
    gtk_widget_set_visible(st.error, !pb);
}

// Ignores slots other than error_content. The child is placed even while a picture shows, as
// apply_image decides on the visibility of its holder.
void place_image(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot != "error_content") return;
    put_single(h, it, n, slot, std::any_cast<ImageState&>(it.state).error);
}

// ---- CircleAvatar

struct Avatar {
    Host* host = nullptr;
    // Kept in place of a node pointer: the draw handler asks the host for the node by id and gets
    // null once it is gone.
    int id = 0;
    GtkWidget* overlay = nullptr;
    GtkWidget* area = nullptr;
    GtkWidget* content = nullptr;  // holder of the content slot
    // The picture in its source size. The draw handler scales it, so a new radius needs no new
    // scaled copy.
    GRef<GdkPixbuf> image;
};

GtkWidget* create_avatar(Host& h, Item& it, const ui::ClientNode&) {
    auto a = std::make_shared<Avatar>();
    a->host = &h;
    a->id = it.id;
    a->overlay = gtk_overlay_new();
    a->area = gtk_drawing_area_new();
    a->content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_halign(a->content, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(a->content, GTK_ALIGN_CENTER);
    style::add_class(a->content, "t-avatar");
    gtk_container_add(GTK_CONTAINER(a->overlay), a->area);
    gtk_overlay_add_overlay(GTK_OVERLAY(a->overlay), a->content);
    // Lets pointer events over the content reach what lies beneath it.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(a->overlay), a->content, TRUE);
    gtk_widget_set_halign(a->overlay, GTK_ALIGN_START);
    gtk_widget_set_valign(a->overlay, GTK_ALIGN_CENTER);
    g_signal_connect(a->area, "draw", callback(+[](GtkWidget* w, cairo_t* cr, gpointer d) -> gboolean {
                         auto* a = static_cast<Avatar*>(d);
                         auto* n = a->host->node(a->id);
                         if (!n) return FALSE;
                         double W = gtk_widget_get_allocated_width(w), H = gtk_widget_get_allocated_height(w);
                         double r = std::min(W, H) / 2;
                         // The circle has the diameter of the shorter side and is centred. As a
                         // clip it cuts both the background and the picture round.
                         cairo_arc(cr, W / 2, H / 2, r, 0, 2 * G_PI);
                         cairo_clip(cr);
                         GdkRGBA bg;
                         // A bgcolor that is present but can't be parsed falls back to the same
                         // colour as a missing one, so bg is set before it is used.
                         if (!rgba_of(a->host->palette(), n->props.value("bgcolor", json("primary_container")), bg))
                             rgba_of(a->host->palette(), json("primary_container"), bg);
                         gdk_cairo_set_source_rgba(cr, &bg);
                         cairo_paint(cr);
                         if (a->image) {
                             int iw = gdk_pixbuf_get_width(a->image.get()), ih = gdk_pixbuf_get_height(a->image.get());
                             // The larger ratio makes the picture cover the circle. With a
                             // diameter of 40 and an 80x40 picture, s is max(0.5, 1) = 1; in a
                             // 40x40 area the x offset is 20 - 40 = -20, so 20 pixels go on each
                             // side.
                             double s = std::max(2 * r / iw, 2 * r / ih);
                             // Translate comes before scale, so that the offset is in widget
                             // pixels and not multiplied by s.
                             cairo_translate(cr, W / 2 - iw * s / 2, H / 2 - ih * s / 2);
                             cairo_scale(cr, s, s);
                             gdk_cairo_set_source_pixbuf(cr, a->image.get(), 0, 0);
                             cairo_paint(cr);
                         }
                         return FALSE;
                     }),
                     a.get());
    it.state = a;
    return a->overlay;
}

void apply_avatar(Host& h, Item& it, const ui::ClientNode& n, const json& ch) {
    auto& a = *std::any_cast<std::shared_ptr<Avatar>&>(it.state);
    const json& p = n.props;
    int r = static_cast<int>(props::num(p, "radius", 20));
    gtk_widget_set_size_request(a.area, 2 * r, 2 * r);
    // Tells "no picture given", where the content simply shows, from "a picture given but not
    // loadable", which is reported.
    bool asked = false;  // a picture was given
    for (const char* k : {"foreground_image_src_base64", "foreground_image_src", "background_image_src"})
        asked = asked || (p.contains(k) && p[k].is_string() && !p[k].get<std::string>().empty());
    a.image = load_pixbuf(h, p, "foreground_image_src", "foreground_image_src_base64");
    // The background picture is the second choice, tried when no foreground picture loaded. It has
    // no base64 form, hence the null key.
    if (!a.image) a.image = load_pixbuf(h, p, "background_image_src", nullptr);
    // The content shows instead of a picture that cannot be shown.
    bool src_changed = props::has(ch, "foreground_image_src") || props::has(ch, "foreground_image_src_base64") ||
                       props::has(ch, "background_image_src");
    // Reported only when a source prop is among the changes; otherwise each change of radius or
    // colour would send the same error again.
    if (asked && !a.image && src_changed) h.emit(it.id, "image_error", "the picture cannot be shown");
    gtk_widget_set_visible(a.content, !a.image);
    std::string c = h.palette().css(p.value("color", json("on_primary_container")));
    style::set(a.content, "color", c.empty() ? "" : "color: " + c + ";");
    gtk_widget_queue_draw(a.area);
}

void place_avatar(Host& h, Item& it, const ui::ClientNode& n, const std::string& slot) {
    if (slot != "content") return;
    auto& a = *std::any_cast<std::shared_ptr<Avatar>&>(it.state);
    // Lists the widgets this slot put into the holder last time, so they can be taken out before
    // the new ones go in.
    auto& packed = it.packed[slot];
    unpack(a.content, packed);
    for (int id : h.slot(n, slot))
        if (GtkWidget* w = h.widget(id)) {
            // A GTK widget has one parent at a time, so it has to leave its old one before it is
            // packed.
            detach(w);
            gtk_box_pack_start(GTK_BOX(a.content), w, FALSE, TRUE, 0);
            packed.push_back(w);
        }
}

// ---- ProgressBar: without a value it shows activity.

struct Progress {
    // State shared by the bar and the ring. Both run a timer while no value is set.
    Host* host = nullptr;
    int id = 0;
    GtkWidget* widget = nullptr;
    // Id of the running GLib source, 0 when there is none.
    guint timer = 0;
    // Angle in radians by which the ring's open arc has turned; the bar does not use it.
    double phase = 0;
};

// May be called with no timer running. Resetting the id matters, as removing the same source twice
// makes GLib complain and could hit a newer source.
void stop_timer(Progress& pr) {
    if (pr.timer) g_source_remove(pr.timer);
    pr.timer = 0;
}

GtkWidget* create_progress_bar(Host& h, Item& it, const ui::ClientNode&) {
    auto pr = std::make_shared<Progress>();
    pr->host = &h;
    pr->id = it.id;
    pr->widget = gtk_progress_bar_new();
    gtk_widget_set_valign(pr->widget, GTK_ALIGN_CENTER);
    it.state = pr;
    return pr->widget;
}

void apply_progress_bar(Host& h, Item& it, const ui::ClientNode& n, const json&) {
    auto& pr = *std::any_cast<std::shared_ptr<Progress>&>(it.state);
    const json& p = n.props;
    auto v = props::opt_num(p, "value");
    // Stops the old timer before looking at the value. Without this each apply would add one more
    // timer, and a bar that got a value would go on pulsing.
    stop_timer(pr);
    if (v) {
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(pr.widget), std::clamp(*v, 0.0, 1.0));
    } else {
        gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(pr.widget), 0.05);
        // Each tick moves the block by a twentieth of the bar. The timer holds a raw pointer to
        // the Progress in it.state, so it must be stopped before that state goes; destroy_progress
        // does so.
        pr.timer = g_timeout_add(
            60,
            +[](gpointer d) -> gboolean {
                gtk_progress_bar_pulse(GTK_PROGRESS_BAR(static_cast<Progress*>(d)->widget));
                return G_SOURCE_CONTINUE;
            },
            &pr);
    }
    const Palette& pal = h.palette();
    int bh = static_cast<int>(props::num(p, "bar_height", 4));
    // The trough and the filled part are separate CSS nodes, so height and radius are given to
    // both. The text is built anew on each apply, so a prop that was removed leaves no rule in it.
    std::string rules = "trough, progress { min-height: " + std::to_string(bh) + "px; }";
    if (auto c = pal.css(p.value("color", json())); !c.empty()) rules += " progress { background-color: " + c + "; }";
    if (auto c = pal.css(p.value("bgcolor", json())); !c.empty()) rules += " trough { background-color: " + c + "; }";
    if (p.contains("border_radius")) rules += " trough, progress { " + style::radius_css(p["border_radius"]) + " }";
    style::set(pr.widget, "bar", rules);
}

// A GLib timeout is not tied to the widget. Left running, it would call back with a pointer to a
// freed Progress.
void destroy_progress(Host&, Item& it) { stop_timer(*std::any_cast<std::shared_ptr<Progress>&>(it.state)); }

// ---- ProgressRing

GtkWidget* create_progress_ring(Host& h, Item& it, const ui::ClientNode&) {
    auto pr = std::make_shared<Progress>();
    pr->host = &h;
    pr->id = it.id;
    pr->widget = gtk_drawing_area_new();
    gtk_widget_set_size_request(pr->widget, 36, 36);
    gtk_widget_set_halign(pr->widget, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(pr->widget, GTK_ALIGN_CENTER);
    g_signal_connect(pr->widget, "draw", callback(+[](GtkWidget* w, cairo_t* cr, gpointer d) -> gboolean {
                         auto* pr = static_cast<Progress*>(d);
                         auto* n = pr->host->node(pr->id);
                         if (!n) return FALSE;
                         const Palette& pal = pr->host->palette();
                         double W = gtk_widget_get_allocated_width(w), H = gtk_widget_get_allocated_height(w);
                         double sw = props::num(n->props, "stroke_width", 4);
                         // A stroke lies half on each side of its path, so the radius gives up
                         // half the width: a 36 pixel area with a stroke of 4 gets 18 - 2 = 16,
                         // and the ring's outer edge just touches the border.
                         double r = std::min(W, H) / 2 - sw / 2;
                         cairo_set_line_width(cr, sw);
                         cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
                         GdkRGBA c;
                         // The full circle behind the arc is drawn only when bgcolor gives a
                         // usable colour; there is no default for it.
                         if (rgba_of(pal, n->props.value("bgcolor", json()), c)) {
                             gdk_cairo_set_source_rgba(cr, &c);
                             cairo_arc(cr, W / 2, H / 2, r, 0, 2 * G_PI);
                             cairo_stroke(cr);
                         }
                         if (!rgba_of(pal, n->props.value("color", json("primary")), c))
                             rgba_of(pal, json("primary"), c);
                         gdk_cairo_set_source_rgba(cr, &c);
                         auto v = props::opt_num(n->props, "value");
                         // Cairo's angle 0 points right and grows clockwise on screen, so -pi/2 is
                         // the top. A value of 0.25 ends at angle 0, a quarter turn later.
                         double start = -G_PI / 2, end;
                         if (v) {
                             end = start + 2 * G_PI * std::clamp(*v, 0.0, 1.0);
                         } else {
                             // Without a value an arc of fixed length, 1.2 pi or 216 degrees,
                             // starts wherever the timer has moved the phase.
                             start += pr->phase;
                             end = start + G_PI * 1.2;
                         }
                         cairo_arc(cr, W / 2, H / 2, r, start, end);
                         cairo_stroke(cr);
                         return FALSE;
                     }),
                     pr.get());
    it.state = pr;
    return pr->widget;
}

void apply_progress_ring(Host&, Item& it, const ui::ClientNode& n, const json&) {
    auto& pr = *std::any_cast<std::shared_ptr<Progress>&>(it.state);
    stop_timer(pr);
    if (!props::opt_num(n.props, "value"))
        pr.timer = g_timeout_add(
            30,
            +[](gpointer d) -> gboolean {
                auto* pr = static_cast<Progress*>(d);
                // At 0.15 radians per 30 ms a turn takes about 42 ticks, or 1.3 seconds. fmod
                // keeps the phase below a full turn, so it doesn't grow while the ring runs.
                pr->phase = std::fmod(pr->phase + 0.15, 2 * G_PI);
                gtk_widget_queue_draw(pr->widget);
                return G_SOURCE_CONTINUE;
            },
            &pr);
    // Needed with a value too: no timer runs then, and the handler must draw again to pick up
    // changed props.
    gtk_widget_queue_draw(pr.widget);
}

}  // namespace

void register_media(Registry& r) {
    // The entries are create, apply, place, one left null throughout this table, and destroy. Just
    // the two progress controls fill destroy, because they own timers.
    r["Image"] = {create_image, apply_image, place_image, nullptr, nullptr};
    r["CircleAvatar"] = {create_avatar, apply_avatar, place_avatar, nullptr, nullptr};
    r["ProgressBar"] = {create_progress_bar, apply_progress_bar, nullptr, nullptr, destroy_progress};
    r["ProgressRing"] = {create_progress_ring, apply_progress_ring, nullptr, nullptr, destroy_progress};
}

}  // namespace tessal::client::gtk
