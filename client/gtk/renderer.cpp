/*
 * Keeps a tree of GTK widgets in step with a control tree that arrives as messages. The endpoint
 * wakes the renderer, an idle drains the queue, and each decoded message is applied to the tree,
 * which reports back through the Listener methods; these pass the work to the family registered
 * for the control's type. Families build and update the widgets and reach back through the Host
 * methods for events, answers and floating surfaces. Signals on the root and the window go the
 * other way, updating the tree's properties and leaving as events. Messages are taken in only
 * after start(), which announces the client before it installs the wake function.
 */
#include "client/gtk/renderer.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <unordered_map>

#include "client/gtk/family.hpp"
#include "client/gtk/gobject.hpp"
#include "client/gtk/tooltip.hpp"
#include "client/gtk/webview.hpp"
#include "core/logging.hpp"
#include "ui/protocol.hpp"

namespace tessal::client::gtk {

namespace protocol = ui::protocol;

namespace {
constexpr core::logging::ModuleLogger log{"client.gtk"};

// Built on first use and constant from then on, so family() can hand out references into it that
// stay valid for the rest of the program.
const Registry& registry() {
    static const Registry r = [] {
        Registry r;
        register_layout(r);
        register_text(r);
        register_buttons(r);
        register_inputs(r);
        register_media(r);
        register_tables(r);
        register_lists(r);
        register_navigation(r);
        register_dialogs(r);
        register_menus(r);
        register_webviews(r);
        register_filepicker(r);
        return r;
    }();
    return r;
}

// Controls with nothing to draw of their own, or of a type this client does
// not know: an empty box keeps the tree whole.
GtkWidget* create_blank(Host&, Item&, const ui::ClientNode&) { return gtk_box_new(GTK_ORIENTATION_VERTICAL, 0); }
// Only the create hook is set. Hooks may be null, which is why the callers test apply, place,
// destroy and invoke before using them.
const Family BLANK{create_blank, nullptr, nullptr, nullptr, nullptr};
}  // namespace

// Serves two sides: the families see it as Host, the tree sees it as Listener. It has to be owned
// by a shared_ptr, since idles and the clipboard request take weak references through
// weak_from_this().
struct Renderer::Impl : Host, ui::ClientTree::Listener, std::enable_shared_from_this<Impl> {
    std::shared_ptr<ui::transport::Endpoint> endpoint;
    RendererOptions options;
    ui::ClientTree tree;
    // Owns the widgets by control id. Entries appear in created() and leave in removed(); a
    // missing id is normal for the lookups below, which answer null.
    std::unordered_map<int, Item> items;
    GRef<GtkWidget> root_overlay;
    GtkWidget* views = nullptr;  // GtkStack inside the root
    // Widgets floating over the views, sorted by tier from bottom to top. restack() turns the
    // position here into the position in the GtkOverlay, so a change of order needs a call to it.
    std::vector<std::pair<GtkWidget*, Tier>> surfaces;
    std::vector<GtkWidget*> page_overlay;
    // Widgets of removed controls, destroyed and kept until the loop is idle:
    // a parent placed again in the same batch may still name one, and a
    // destroyed widget answers GTK's calls where a freed one would not.
    std::vector<GRef<GtkWidget>> graveyard;
    // Source id of the pending idle, or 0 when none is pending. The idle holds a plain `this`, so
    // the destructor has to remove it.
    guint graveyard_idle = 0;

    // The first burial posts the idle and later ones join it: five controls removed in one batch
    // cost one idle run.
    void bury(GRef<GtkWidget> w) {
        graveyard.push_back(std::move(w));
        if (graveyard_idle) return;
        graveyard_idle = g_idle_add(
            +[](gpointer d) -> gboolean {
                auto* self = static_cast<Impl*>(d);
                // Cleared first, because the source ends with this run; a burial from here on has
                // to post a new one.
                self->graveyard_idle = 0;
                self->empty_graveyard();
                return G_SOURCE_REMOVE;
            },
            this);
    }
    // The list is moved out before its references drop, so a burial set off by a dying widget
    // would land in the member and not in the vector being destroyed.
    void empty_graveyard() {
        // The references go with `dead`.
        auto dead = std::move(graveyard);
        graveyard.clear();
    }
    // Plain pointers that own nothing, so a view must be taken off the list before its widget is
    // freed.
    std::vector<GtkWidget*> web_views;
    Palette pal = make_palette(DEFAULT_SEED, false);
    // True from the posting of a drain until that drain starts. It keeps a burst of wakes down to
    // one idle, and is atomic so that concurrent wakes agree on who posts.
    std::atomic<bool> drain_posted{false};
    std::uint64_t applied = 0;
    bool started = false;
    bool first_frame_done = false;
    // Set once, when the closed endpoint has been emptied, and not reset. From then on send() and
    // emit_json() drop what they are given.
    bool disconnected = false;
    std::function<void()> first_frame;
    std::function<void()> disconnect_fn;
    // Calls that wait for the first frame. An entry without a call id is kept too, and answer()
    // ignores it.
    std::vector<std::optional<int>> waiting_ready;
    // Content size last reported; -1 matches no real size, so the first comparison counts as a
    // change.
    int sent_w = -1, sent_h = -1;
    bool size_posted = false;
    // The window's outer size and place as last reported to the logic.
    int win_w = -1, win_h = -1, win_x = -1, win_y = -1;
    // The window whose signals are connected. GObject sets it to null when that window is
    // finalized.
    GtkWindow* window_hooked = nullptr;

    // ---- Host
    const ui::ClientNode* node(int id) const override { return tree.node(id); }
    Item* item(int id) override {
        auto it = items.find(id);
        return it == items.end() ? nullptr : &it->second;
    }
    GtkWidget* widget(int id) override {
        auto* i = item(id);
        return i ? i->widget.get() : nullptr;
    }
    std::vector<int> slot(const ui::ClientNode& n, const std::string& name) const override {
        auto it = n.slots.find(name);
        return it == n.slots.end() ? std::vector<int>{} : it->second;
    }
    const Palette& palette() const override { return pal; }
    // The tree takes the new values before the event leaves, so whatever reads the node next
    // agrees with what was reported. Props that are not an object change nothing locally.
    void emit(int id, std::string_view name, json data, json props) override {
        if (props.is_object())
            for (auto it = props.begin(); it != props.end(); ++it) tree.set_prop(id, it.key(), it.value());
        send(protocol::event(id, name, std::move(data), std::move(props)));
    }
    // For data that is already JSON text: it goes into the message without being parsed, and no
    // property of the tree is touched.
    void emit_json(int id, std::string_view name, std::string_view data_json) override {
        if (!disconnected) endpoint->send(protocol::event_text(id, name, data_json));
    }
    void set_prop(int id, const std::string& name, json value) override { tree.set_prop(id, name, std::move(value)); }
    // Places all of the control's slots again, as when a child's layout properties change and the
    // parent has to arrange it anew.
    void refresh(int id) override {
        auto* n = tree.node(id);
        auto* it = item(id);
        if (!n || !it) return;
        const Family& f = family(n->type);
        if (!f.place) return;
        std::vector<std::string> names;
        for (auto& [k, v] : n->slots) names.push_back(k);
        // A slot that the node no longer lists may still have widgets packed from before. Going
        // over those names as well lets the family place it again, now with no children.
        for (auto& [k, v] : it->packed)
            if (std::find(names.begin(), names.end(), k) == names.end()) names.push_back(k);
        for (auto& s : names) f.place(*this, *it, *n, s);
    }
    // Without a call id nobody waits for a result, so nothing is sent. fail() keeps the same rule.
    void answer(std::optional<int> call, json value) override {
        if (call) send(protocol::result(*call, std::move(value)));
    }
    void fail(std::optional<int> call, const std::string& error) override {
        if (call) send(protocol::error_result(*call, error));
    }
    void add_surface(GtkWidget* w, Tier tier) override {
        auto it = std::find_if(surfaces.begin(), surfaces.end(), [&](auto& s) { return s.first == w; });
        // Already in place: returning here avoids a needless restack and redraw, and leaves the
        // widget where it is within its tier.
        if (it != surfaces.end() && it->second == tier && gtk_widget_get_parent(w) == root_overlay.get()) return;
        if (it != surfaces.end()) surfaces.erase(it);
        // GTK refuses a widget that still has a parent, so it is detached before it moves to the
        // overlay.
        if (gtk_widget_get_parent(w) != root_overlay.get()) {
            detach(w);
            gtk_overlay_add_overlay(GTK_OVERLAY(root_overlay.get()), w);
        }
        // Appended at the end, the widget becomes the topmost of its tier after the stable sort.
        // With a in tier 0 and b in tier 1, adding c in tier 0 gives a, c, b.
        surfaces.emplace_back(w, tier);
        restack();
        surfaces_changed();
    }
    // Does nothing for a widget that is no surface, so removed() can call it for any control. The
    // widget survives as long as its item holds a reference.
    void remove_surface(GtkWidget* w) override {
        auto it = std::find_if(surfaces.begin(), surfaces.end(), [&](auto& s) { return s.first == w; });
        if (it == surfaces.end()) return;
        surfaces.erase(it);
        if (gtk_widget_get_parent(w) == root_overlay.get()) gtk_container_remove(GTK_CONTAINER(root_overlay.get()), w);
        surfaces_changed();
    }
    void surfaces_changed() override {
        // The web view's area under a changed surface is not repainted by itself.
        for (GtkWidget* w : web_views) gtk_widget_queue_draw(w);
        if (root_overlay) gtk_widget_queue_draw(root_overlay.get());
    }
    GtkWidget* root() override { return root_overlay.get(); }
    std::weak_ptr<Host> self() override { return weak_from_this(); }
    // A window given in the options wins. Otherwise GTK returns the topmost ancestor, which is the
    // root itself while it sits in no window; the type check turns that case into null.
    GtkWindow* toplevel() override {
        if (options.window) return options.window;
        GtkWidget* t = gtk_widget_get_toplevel(root_overlay.get());
        return GTK_IS_WINDOW(t) ? GTK_WINDOW(t) : nullptr;
    }
    void web_view_added(GtkWidget* w, bool added) override {
        // Erased before it is added, so that adding a view twice leaves one entry.
        web_views.erase(std::remove(web_views.begin(), web_views.end(), w), web_views.end());
        if (added) web_views.push_back(w);
    }
    const std::string& assets_dir() const override { return options.assets_dir; }
    // Asks for the last view to be popped and changes nothing here; the stack follows when the
    // page's "views" slot changes.
    void pop_view() override {
        auto v = slot(tree.page(), "views");
        if (!v.empty()) send(protocol::page_event("view_pop", {{"id", v.back()}}));
    }

    // Never fails: an unregistered type gets BLANK, and created() recognises that case by
    // comparing addresses.
    const Family& family(const std::string& type) const {
        auto& r = registry();
        auto it = r.find(type);
        return it == r.end() ? BLANK : it->second;
    }

    void restack() {
        // The sort must be stable, as the order within a tier carries meaning: the later surface
        // lies on top.
        std::stable_sort(surfaces.begin(), surfaces.end(),
                         [](auto& a, auto& b) { return static_cast<int>(a.second) < static_cast<int>(b.second); });
        int i = 0;
        for (auto& [w, tier] : surfaces) gtk_overlay_reorder_overlay(GTK_OVERLAY(root_overlay.get()), w, i++);
    }

    // ---- Listener
    void created(const ui::ClientNode& n) override {
        const Family& f = family(n.type);
        if (&f == &BLANK) log().error("未知控件类型 %s id=%s，画为空白", n.type, n.id);
        // References into an unordered_map survive later insertions, so `it` holds even if the map
        // grows while the hooks run.
        Item& it = items[n.id];
        it.id = n.id;
        it.type = n.type;
        GtkWidget* w = f.create ? f.create(*this, it, n) : create_blank(*this, it, n);
        it.widget = GRef<GtkWidget>::take(w);
        // Lets place_page() get from a child of the stack back to its control id.
        g_object_set_data(G_OBJECT(w), "tessal-id", GINT_TO_POINTER(n.id));
        style::add_class(w, ("t-type-" + n.type).c_str());
        // Before common(), which hides a control whose "visible" is false; the other way round
        // this would show it again.
        gtk_widget_show_all(w);
        // At creation all properties count as changed, so the node's full set is passed where
        // patched() passes the difference.
        if (f.apply) f.apply(*this, it, n, n.props);
        common(it, n, n.props);
        if (f.place)
            for (auto& [s, ids] : n.slots) f.place(*this, it, n, s);
    }
    void patched(const ui::ClientNode& n, const json& changed) override {
        auto* it = item(n.id);
        if (!it) return;
        const Family& f = family(n.type);
        if (f.apply) f.apply(*this, *it, n, changed);
        common(*it, n, changed);
        bool layout = false;
        // These properties are read by whoever places the control, so a change means placing the
        // parent's slots again. Parent 0 is treated as the page, where just the "overlay" slot
        // depends on them.
        for (const char* k : {"expand", "col", "left", "top", "right", "bottom"})
            if (changed.contains(k)) layout = true;
        if (layout && n.parent > 0) refresh(n.parent);
        if (layout && n.parent == 0 && n.slot == "overlay") place_page("overlay");
    }
    void slot_changed(const ui::ClientNode& parent, const std::string& s) override {
        if (parent.id == protocol::PAGE_ID) {
            place_page(s);
            return;
        }
        auto* it = item(parent.id);
        if (!it) return;
        const Family& f = family(parent.type);
        if (f.place) f.place(*this, *it, parent, s);
    }
    void removed(const ui::ClientNode& n) override {
        auto found = items.find(n.id);
        if (found == items.end()) return;
        // Taken out of the map before the hooks run: from here on item() and widget() answer null
        // for this id, while the local `it` keeps the widget alive.
        Item it = std::move(found->second);
        items.erase(found);
        const Family& f = family(n.type);
        if (f.destroy) f.destroy(*this, it);
        remove_surface(it.widget.get());
        page_overlay.erase(std::remove(page_overlay.begin(), page_overlay.end(), it.widget.get()), page_overlay.end());
        detach(it.widget.get());
        // The parent forgets it: a later placing of its slots never meets it.
        if (auto* parent = item(n.parent))
            for (auto& [slot, packed] : parent->packed)
                packed.erase(std::remove(packed.begin(), packed.end(), it.widget.get()), packed.end());
        // Destroyed after it has left the surfaces, its container and the parent's packed lists,
        // so none of these still names it. bury() then keeps the memory until the idle.
        gtk_widget_destroy(it.widget.get());
        bury(it.widget);
    }
    void page_changed(const json& props, const json& window) override { apply_page(props, window); }
    // Runs a method on a control or on the page. Methods answer for themselves, possibly later;
    // failures found here and exceptions from below become an error result.
    void invoked(const json& msg) override {
        int id = msg.value("id", 0);
        std::string method = msg.value("method", "");
        json args = msg.value("args", json::object());
        // Read before the try block, so the handler knows which call to fail. A "call" that is
        // absent or not an integer leaves it empty, and then no result is sent.
        std::optional<int> call;
        if (msg.contains("call") && msg["call"].is_number_integer()) call = msg["call"].get<int>();
        try {
            if (id == protocol::PAGE_ID) {
                page_method(method, args, call);
                return;
            }
            auto* n = tree.node(id);
            auto* it = item(id);
            if (!n || !it) return fail(call, "no control " + std::to_string(id));
            const Family& f = family(n->type);
            if (!f.invoke) return fail(call, n->type + " has no method " + method);
            f.invoke(*this, *it, *n, method, args, call);
        } catch (const std::exception& e) {
            fail(call, e.what());
        }
    }

    // Properties every control has.
    void common(Item& it, const ui::ClientNode& n, const json& ch) {
        GtkWidget* w = it.widget.get();
        const json& p = n.props;
        // Visibility and size of these two are not set here; the remaining common properties still
        // apply to them.
        bool surface_type = n.type == "AlertDialog" || n.type == "SnackBar";
        if (ch.contains("visible") && !surface_type) gtk_widget_set_visible(w, props::flag(p, "visible", true));
        if (ch.contains("disabled")) gtk_widget_set_sensitive(w, !props::flag(p, "disabled"));
        if (ch.contains("tooltip")) {
            std::string t = props::str(p, "tooltip");
            // Null removes the tooltip, where an empty text would still leave one set.
            gtk_widget_set_tooltip_text(w, t.empty() ? nullptr : t.c_str());
        }
        if (ch.contains("opacity")) gtk_widget_set_opacity(w, props::num(p, "opacity", 1));
        // The families keep their content within a given width (text, fields,
        // frames), so that it is the control's width and not only its least.
        if ((ch.contains("width") || ch.contains("height")) && !surface_type) {
            // GTK takes both sizes in one call, so the one that did not change is read again. -1
            // means no request: width 120.7 with no height gives (120, -1).
            auto wd = props::opt_num(p, "width"), ht = props::opt_num(p, "height");
            gtk_widget_set_size_request(w, wd ? static_cast<int>(*wd) : -1, ht ? static_cast<int>(*ht) : -1);
        }
    }

    // ---- Page
    void place_page(const std::string& s) {
        const auto& page = tree.page();
        std::vector<int> ids = slot(page, s);
        if (s == "views") {
            // GTK returns a fresh list, so children can be removed while it is walked.
            g_autoptr(GList) kids = gtk_container_get_children(GTK_CONTAINER(views));
            for (GList* k = kids; k; k = k->next) {
                auto* w = GTK_WIDGET(k->data);
                int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "tessal-id"));
                if (std::find(ids.begin(), ids.end(), id) == ids.end()) gtk_container_remove(GTK_CONTAINER(views), w);
            }
            GtkWidget* top = nullptr;
            for (int id : ids) {
                GtkWidget* w = widget(id);
                // An id without a widget is skipped, so the top is the last view that really has
                // one.
                if (!w) continue;
                if (gtk_widget_get_parent(w) != views) {
                    detach(w);
                    gtk_container_add(GTK_CONTAINER(views), w);
                }
                top = w;
            }
            if (top) {
                // GtkStack switches only to a child that is itself visible.
                gtk_widget_show(top);
                gtk_stack_set_visible_child(GTK_STACK(views), top);
            }
            // The top view offers a way back when others lie under it.
            for (std::size_t i = 0; i < ids.size(); ++i) {
                auto* vn = tree.node(ids[i]);
                if (!vn) continue;
                // Buttons of covered views are hidden too, so they are right when a view comes
                // back to the top. With views 4, 7 and 9 only the bar of 9 can show one; a single
                // view gets none, and neither does a bar with a "leading" control of its own.
                for (int bar : slot(*vn, "appbar"))
                    if (auto* bi = item(bar)) {
                        if (auto* back =
                                static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(bi->widget.get()), "tessal-back")))
                            gtk_widget_set_visible(
                                back, i > 0 && i + 1 == ids.size() &&
                                          props::flag(tree.node(bar)->props, "automatically_imply_leading", true) &&
                                          slot(*tree.node(bar), "leading").empty());
                    }
            }
            queue_frame();
        } else if (s == "overlay" || s == "dialogs" || s == "snack_bar") {
            Tier tier = s == "overlay" ? Tier::overlay : s == "dialogs" ? Tier::dialog : Tier::snack;
            // Take out what left the slot.
            std::vector<GtkWidget*> keep;
            for (int id : ids)
                if (auto* w = widget(id)) keep.push_back(w);
            // A copy, because remove_surface() erases from `surfaces` during the loop.
            auto old = surfaces;
            for (auto& [w, t] : old)
                if (t == tier && std::find(keep.begin(), keep.end(), w) == keep.end()) remove_surface(w);
            for (int id : ids) {
                GtkWidget* w = widget(id);
                if (!w) continue;
                // Positioned on each pass and not just when added, since patched() comes here for
                // changed "left", "top" and the like.
                if (tier == Tier::overlay) position_overlay_child(w, tree.node(id)->props);
                add_surface(w, tier);
            }
            // Keep the slot's order inside its tier.
            std::vector<std::pair<GtkWidget*, Tier>> others;
            // add_surface() leaves known widgets where they were, so a slot going from a, b to b,
            // a would not show. The tier is therefore rebuilt from the slot's list; it is appended
            // after the other tiers, and restack() sorts it back into place.
            for (auto& sfc : surfaces)
                if (sfc.second != tier) others.push_back(sfc);
            for (auto* w : keep) others.emplace_back(w, tier);
            surfaces = others;
            restack();
        }
    }

    // `ch` names the changed page properties, `p` has the current values. The steps run from what
    // others depend on to what depends on them: fonts, palette, then colours.
    void apply_page(const json& ch, const json& window) {
        const json& p = tree.page_props();
        if (ch.contains("fonts")) {
            for (auto& f : register_fonts(p.value("fonts", json::object()), base_dir()))
                log().warning("字体无法注册 %s", f);
        }
        // New fonts count as a theme change, so the style sheet and the controls are done again
        // with the fonts registered above.
        if (ch.contains("theme") || ch.contains("dark_theme") || ch.contains("theme_mode") || ch.contains("fonts")) {
            // The palette is replaced before the controls are restyled, because the families read
            // it through palette() while they apply their properties.
            pal = palette_for(p);
            install_css(pal);
            restyle();
        }
        // Comes after the palette, so when both change in one message the colour is looked up in
        // the new one.
        if (ch.contains("bgcolor")) {
            std::string c = pal.css(p.value("bgcolor", json()));
            style::set(views, "bg", c.empty() ? "" : "background-color: " + c + ";");
        }
        if (ch.contains("padding")) set_margins(views, edges(p.value("padding", json())));
        if (ch.contains("title") && toplevel()) gtk_window_set_title(toplevel(), props::str(p, "title").c_str());
        if (window.is_object() && !window.empty()) apply_window(window);
    }

    std::string base_dir() const {
        return options.assets_dir.empty() ? std::filesystem::current_path().string() : options.assets_dir;
    }

    // Applies each control's full properties again, since values taken from the old palette may be
    // held in its widget. The tree itself does not change.
    void restyle() {
        for (auto& [id, it] : items) {
            auto* n = tree.node(id);
            if (!n) continue;
            const Family& f = family(n->type);
            if (f.apply) f.apply(*this, it, *n, n->props);
        }
        if (root_overlay) gtk_widget_queue_resize(root_overlay.get());
    }

    void apply_window(const json& w) {
        GtkWindow* win = toplevel();
        if (!win) return;
        // Hooked before the changes below, so that what they do to the window is already seen by
        // the handlers.
        hook_window(win);
        const json& all = tree.window_props();
        // Looks values up in the full window properties and not in the difference, so a partial
        // change keeps the other half of a pair.
        auto n = [&](const char* k) { return props::opt_num(all, k); };
        if (w.contains("title")) gtk_window_set_title(win, props::str(all, "title").c_str());
        if (w.contains("width") || w.contains("height")) {
            int cw, chh;
            gtk_window_get_size(win, &cw, &chh);
            // If only "width" was ever given, the height stays at the window's present one, read
            // just above.
            gtk_window_resize(win, static_cast<int>(n("width").value_or(cw)),
                              static_cast<int>(n("height").value_or(chh)));
        }
        if (w.contains("min_width") || w.contains("min_height") || w.contains("max_width") ||
            w.contains("max_height")) {
            // Both limits are built anew from the full set. A lone min_width of 400 gives a
            // minimum of 400 by 0, and a lone maximum leaves the other side at G_MAXSHORT. With no
            // limits left the mask is 0, which lifts them.
            GdkGeometry g{};
            int mask = 0;
            if (n("min_width") || n("min_height")) {
                g.min_width = static_cast<int>(n("min_width").value_or(0));
                g.min_height = static_cast<int>(n("min_height").value_or(0));
                mask |= GDK_HINT_MIN_SIZE;
            }
            if (n("max_width") || n("max_height")) {
                g.max_width = static_cast<int>(n("max_width").value_or(G_MAXSHORT));
                g.max_height = static_cast<int>(n("max_height").value_or(G_MAXSHORT));
                mask |= GDK_HINT_MAX_SIZE;
            }
            gtk_window_set_geometry_hints(win, nullptr, &g, static_cast<GdkWindowHints>(mask));
        }
        if (w.contains("left") || w.contains("top")) {
            int x, y;
            gtk_window_get_position(win, &x, &y);
            gtk_window_move(win, static_cast<int>(n("left").value_or(x)), static_cast<int>(n("top").value_or(y)));
        }
        if (w.contains("resizable")) gtk_window_set_resizable(win, props::flag(all, "resizable", true));
        if (w.contains("maximized")) {
            if (props::flag(all, "maximized")) gtk_window_maximize(win);
            else gtk_window_unmaximize(win);
        }
        if (w.contains("minimized")) {
            if (props::flag(all, "minimized")) gtk_window_iconify(win);
            else gtk_window_deiconify(win);
        }
        if (w.contains("opacity")) gtk_widget_set_opacity(GTK_WIDGET(win), props::num(all, "opacity", 1));
        if (w.contains("skip_task_bar")) gtk_window_set_skip_taskbar_hint(win, props::flag(all, "skip_task_bar"));
        if (w.contains("visible")) gtk_widget_set_visible(GTK_WIDGET(win), props::flag(all, "visible", true));
        if (w.contains("full_screen")) {
            if (props::flag(all, "full_screen")) gtk_window_fullscreen(win);
            else gtk_window_unfullscreen(win);
        }
        if (w.contains("icon")) {
            std::string icon = props::str(all, "icon");
            // A bare name is one of the station's assets.
            std::filesystem::path file(icon);
            // An absolute path is kept as it is. An empty name also counts as relative and becomes
            // the bare directory, hence the test on `icon` itself below.
            if (file.is_relative()) file = std::filesystem::path(base_dir()) / file;
            if (!icon.empty()) gtk_window_set_icon_from_file(win, file.c_str(), nullptr);
        }
    }

    // A second call for the same window returns at once; connecting again would report each event
    // twice.
    void hook_window(GtkWindow* win) {
        if (window_hooked == win) return;
        window_hooked = win;
        // The host may destroy its window before the renderer goes.
        g_object_add_weak_pointer(G_OBJECT(win), reinterpret_cast<gpointer*>(&window_hooked));
        auto* self = this;
        g_signal_connect(win, "delete-event", callback(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                             return static_cast<Impl*>(d)->on_delete();
                         }),
                         self);
        g_signal_connect(win, "configure-event", callback(+[](GtkWidget*, GdkEventConfigure*, gpointer d) -> gboolean {
                             static_cast<Impl*>(d)->on_configure();
                             return FALSE;
                         }),
                         self);
        g_signal_connect(win, "window-state-event",
                         callback(+[](GtkWidget*, GdkEventWindowState* e, gpointer d) -> gboolean {
                             static_cast<Impl*>(d)->on_window_state(e);
                             return FALSE;
                         }),
                         self);
    }
    // TRUE stops GTK from destroying the window, FALSE lets it go on. The event is sent in both
    // cases, so a prevented close can still be acted upon.
    gboolean on_delete() {
        bool prevent = props::flag(tree.window_props(), "prevent_close");
        send(protocol::page_event("window_event", {{"type", "close"}}));
        return prevent ? TRUE : FALSE;
    }
    // A size or place the logic does not know yet goes out as "resized" or
    // "moved" with the window's new properties.
    void on_configure() {
        GtkWindow* win = toplevel();
        // Before start() nothing is reported; start() sends the window's size and place itself and
        // records them in win_w to win_y.
        if (!win || !started) return;
        int w, h, x, y;
        gtk_window_get_size(win, &w, &h);
        gtk_window_get_position(win, &x, &y);
        // Size and place are compared apart. A window dragged from (10, 10) to (40, 10) sends just
        // "moved", with left 40 and top 10.
        if (w != win_w || h != win_h) {
            win_w = w, win_h = h;
            tree.set_window_prop("width", w);
            tree.set_window_prop("height", h);
            send(protocol::page_event("window_event", {{"type", "resized"}}, nullptr, {{"width", w}, {"height", h}}));
        }
        if (x != win_x || y != win_y) {
            win_x = x, win_y = y;
            tree.set_window_prop("left", x);
            tree.set_window_prop("top", y);
            send(protocol::page_event("window_event", {{"type", "moved"}}, nullptr, {{"left", x}, {"top", y}}));
        }
    }
    void on_window_state(GdkEventWindowState* e) {
        auto changed = e->changed_mask;
        auto now = e->new_window_state;
        // The mask tells which states changed, the new state tells what they are now. One event
        // may carry several changes, so they are tested one after another.
        if (changed & GDK_WINDOW_STATE_FULLSCREEN) {
            bool f = now & GDK_WINDOW_STATE_FULLSCREEN;
            tree.set_window_prop("full_screen", f);
            send(protocol::page_event("window_event", {{"type", f ? "enter_full_screen" : "leave_full_screen"}},
                                      nullptr, {{"full_screen", f}}));
        }
        // A maximize that the window properties ask for is let through even when "maximizable" is
        // false; only one that came from elsewhere is undone.
        if ((changed & GDK_WINDOW_STATE_MAXIMIZED) && (now & GDK_WINDOW_STATE_MAXIMIZED) &&
            !props::flag(tree.window_props(), "maximizable", true) && !props::flag(tree.window_props(), "maximized")) {
            // Not maximizable: a maximize from the window manager is undone.
            if (GtkWindow* win = toplevel()) gtk_window_unmaximize(win);
            return;
        }
        if (changed & GDK_WINDOW_STATE_MAXIMIZED) {
            bool m = now & GDK_WINDOW_STATE_MAXIMIZED;
            tree.set_window_prop("maximized", m);
            send(protocol::page_event("window_event", {{"type", m ? "maximize" : "unmaximize"}}, nullptr,
                                      {{"maximized", m}}));
        }
        if (changed & GDK_WINDOW_STATE_ICONIFIED) {
            bool m = now & GDK_WINDOW_STATE_ICONIFIED;
            tree.set_window_prop("minimized", m);
            send(protocol::page_event("window_event", {{"type", m ? "minimize" : "restore"}}, nullptr,
                                      {{"minimized", m}}));
        }
    }

    // Methods of the page itself. Each branch answers and returns, so reaching the end means that
    // the name is unknown.
    void page_method(const std::string& method, const json& args, std::optional<int> call) {
        GtkWindow* win = toplevel();
        if (method == "launch_url") {
            std::string url = args.value("url", "");
            g_autoptr(GError) err = nullptr;
            if (!gtk_show_uri_on_window(win, url.c_str(), GDK_CURRENT_TIME, &err))
                return fail(call, err ? err->message : "cannot open " + url);
            return answer(call, nullptr);
        }
        if (method == "set_clipboard") {
            std::string v = args.value("value", "");
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), v.c_str(), static_cast<gint>(v.size()));
            return answer(call, nullptr);
        }
        if (method == "get_clipboard") {
            struct Req {
                std::weak_ptr<Impl> self;
                std::optional<int> call;
            };
            // The text comes later through the main loop. The request holds the renderer weakly,
            // and the callback owns and frees it whether or not the renderer is still there. A
            // clipboard without text answers null.
            gtk_clipboard_request_text(
                gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                +[](GtkClipboard*, const gchar* text, gpointer d) {
                    std::unique_ptr<Req> r(static_cast<Req*>(d));
                    if (auto s = r->self.lock()) s->answer(r->call, text ? json(text) : json());
                },
                new Req{weak_from_this(), call});
            return;
        }
        if (method == "window_center") {
            if (win) {
                int w, h;
                gtk_window_get_size(win, &w, &h);
                GdkRectangle area{0, 0, 0, 0};
                if (GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default()))
                    gdk_monitor_get_workarea(m, &area);
                // Centred in the work area, which leaves out panels. A window of 800 by 600 in an
                // area of 1920 by 1040 that starts at (0, 40) goes to (560, 260).
                gtk_window_move(win, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
            }
            return answer(call, nullptr);
        }
        if (method == "window_to_front") {
            if (win) gtk_window_present(win);
            return answer(call, nullptr);
        }
        if (method == "window_destroy") {
            // Answered first, as destroying the window may end the connection that carries the
            // answer.
            answer(call, nullptr);
            if (options.on_window_destroy) options.on_window_destroy();
            else if (win) gtk_widget_destroy(GTK_WIDGET(win));
            return;
        }
        if (method == "warm_web_engine") {
            // After what the window has to draw now.
            g_idle_add_full(
                G_PRIORITY_LOW,
                +[](gpointer) -> gboolean {
                    warm_web_engine();
                    return G_SOURCE_REMOVE;
                },
                nullptr, nullptr);
            return answer(call, nullptr);
        }
        if (method == "window_wait_until_ready_to_show") {
            // After the first frame the answer is immediate. Before it the call is parked, and the
            // idle posted by drawn() answers it.
            if (first_frame_done) return answer(call, nullptr);
            waiting_ready.push_back(call);
            return;
        }
        fail(call, "the page has no method " + method);
    }

    // ---- Carrier
    void send(const json& msg) {
        if (!disconnected) endpoint->send(protocol::encode(msg));
    }
    void drain() {
        // Cleared before the queue is read: a message that arrives during the loop can post a new
        // drain. Clearing it afterwards could lose the wake for one that came just after the last
        // receive(). The price is an occasional drain with nothing to do.
        drain_posted = false;
        while (auto text = endpoint->receive()) {
            // Counted before it is applied, so a message that fails counts as well. The failure is
            // logged and the loop goes on with the next one.
            ++applied;
            try {
                tree.apply(protocol::decode(*text), this);
            } catch (const std::exception& e) {
                log().warning("UI 消息无法应用 %s", e.what());
            }
        }
        // Tested after the loop, so messages received before the close are still applied. The flag
        // makes the disconnect function run once.
        if (endpoint->closed() && !disconnected) {
            disconnected = true;
            if (disconnect_fn) disconnect_fn();
        }
    }
    // Idles hold the renderer weakly: it can go before they run.
    struct WeakCall {
        std::weak_ptr<Impl> self;
        void (*run)(Impl&);
    };
    // `run` is a plain function pointer, so it cannot capture anything and gets the renderer as
    // its argument.
    void post_idle(int priority, void (*run)(Impl&)) {
        g_idle_add_full(
            priority,
            +[](gpointer d) -> gboolean {
                auto* call = static_cast<WeakCall*>(d);
                // The lock keeps the object alive until `run` returns, even if a callback inside
                // drops the Renderer.
                if (auto s = call->self.lock()) call->run(*s);
                return G_SOURCE_REMOVE;
            },
            new WeakCall{weak_from_this(), run}, +[](gpointer d) { delete static_cast<WeakCall*>(d); });
    }

    void post_drain() {
        // Of several wakes before the drain runs, the one that finds false posts the idle; the
        // rest return.
        if (drain_posted.exchange(true)) return;
        post_idle(G_PRIORITY_DEFAULT, [](Impl& s) { s.drain(); });
    }

    // Allocations can come in quick succession, so the report waits for an idle and takes the size
    // of that moment. Widths of 800, 810 and 820 in a row give one "resized" with 820.
    void size_allocated(int w, int h) {
        if (!started || (w == sent_w && h == sent_h) || size_posted) return;
        size_posted = true;
        post_idle(G_PRIORITY_DEFAULT_IDLE, [](Impl& s) {
            s.size_posted = false;
            int w = gtk_widget_get_allocated_width(s.root_overlay.get());
            int h = gtk_widget_get_allocated_height(s.root_overlay.get());
            // Compared again, as the size may have gone back to the reported one in the meantime;
            // then nothing is sent.
            if (w != s.sent_w || h != s.sent_h) {
                s.sent_w = w, s.sent_h = h;
                s.tree.set_page_prop("width", w);
                s.tree.set_page_prop("height", h);
                s.send(protocol::page_event("resized", {{"width", w}, {"height", h}}));
            }
        });
    }

    // Asks for a draw so that drawn() gets its chance even if GTK has nothing else to repaint.
    // After the first frame it does nothing.
    void queue_frame() {
        if (first_frame_done || !root_overlay) return;
        gtk_widget_queue_draw(root_overlay.get());
    }
    void drawn() {
        // A draw of the root without any view does not count as the first frame.
        if (first_frame_done || slot(tree.page(), "views").empty()) return;
        first_frame_done = true;
        // After this frame reaches the screen.
        post_idle(G_PRIORITY_DEFAULT_IDLE, [](Impl& s) {
            if (s.first_frame) s.first_frame();
            for (auto c : s.waiting_ready) s.answer(c, nullptr);
            s.waiting_ready.clear();
        });
    }

    // Drops whatever could still call in before the items go: the wake function first, then the
    // idle with its plain pointer.
    ~Impl() override {
        endpoint->set_wake(nullptr);
        if (graveyard_idle) g_source_remove(graveyard_idle);
        empty_graveyard();
        // Two loops, so that the destroy hooks run while the widgets of all the items are still in
        // their places.
        for (auto& [id, it] : items) {
            const Family& f = family(it.type);
            if (f.destroy) f.destroy(*this, it);
        }
        for (auto& [id, it] : items) detach(it.widget.get());
    }
};

// The endpoint must not be null, as it is used without a check. Nothing is sent here; the caller
// can place root() in a window before start().
Renderer::Renderer(std::shared_ptr<ui::transport::Endpoint> endpoint, RendererOptions options)
    : impl_(std::make_shared<Impl>()) {
    auto& s = *impl_;
    s.endpoint = std::move(endpoint);
    s.options = std::move(options);
    s.root_overlay = GRef<GtkWidget>::take(gtk_overlay_new());
    style::add_class(s.root_overlay.get(), "tessal-root");
    s.views = gtk_stack_new();
    style::add_class(s.views, "t-views");
    gtk_stack_set_transition_type(GTK_STACK(s.views), GTK_STACK_TRANSITION_TYPE_NONE);
    // Without this the stack would ask for the size of its largest view and not that of the
    // visible one.
    gtk_stack_set_hhomogeneous(GTK_STACK(s.views), FALSE);
    gtk_stack_set_vhomogeneous(GTK_STACK(s.views), FALSE);
    gtk_container_add(GTK_CONTAINER(s.root_overlay.get()), s.views);
    gtk_widget_show_all(s.root_overlay.get());
    install_css(s.pal);
    keep_tooltips_inside_windows();
    // The handlers get a plain pointer to the Impl, so ~Renderer() has to disconnect them: the
    // root widget can outlive it in the caller's hands.
    g_signal_connect(s.root_overlay.get(), "size-allocate", callback(+[](GtkWidget*, GdkRectangle* a, gpointer d) {
                         static_cast<Impl*>(d)->size_allocated(a->width, a->height);
                     }),
                     impl_.get());
    // Connected after the default handler, so the children have been drawn when drawn() runs.
    g_signal_connect_after(s.root_overlay.get(), "draw", callback(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
                               static_cast<Impl*>(d)->drawn();
                               return FALSE;
                           }),
                           impl_.get());
}

// Cuts the signals here and not in ~Impl(), because a running idle may hold the Impl a little
// longer. If the window died first, window_hooked is already null and there is nothing left to
// disconnect.
Renderer::~Renderer() {
    impl_->endpoint->set_wake(nullptr);
    if (impl_->root_overlay) g_signal_handlers_disconnect_by_data(impl_->root_overlay.get(), impl_.get());
    if (impl_->window_hooked) {
        g_signal_handlers_disconnect_by_data(impl_->window_hooked, impl_.get());
        g_object_remove_weak_pointer(G_OBJECT(impl_->window_hooked),
                                     reinterpret_cast<gpointer*>(&impl_->window_hooked));
    }
    detach(impl_->root_overlay.get());
}

GtkWidget* Renderer::root() const { return impl_->root_overlay.get(); }

// Runs once; later calls return at once. It announces the client with its size and window, then
// begins to take in messages.
void Renderer::start() {
    auto& s = *impl_;
    if (s.started) return;
    s.started = true;
    int w = gtk_widget_get_allocated_width(s.root_overlay.get());
    int h = gtk_widget_get_allocated_height(s.root_overlay.get());
    json window = json::object();
    if (GtkWindow* win = s.toplevel()) {
        int ww, wh;
        gtk_window_get_size(win, &ww, &wh);
        int wx, wy;
        gtk_window_get_position(win, &wx, &wy);
        window = {{"width", ww},
                  {"height", wh},
                  {"left", wx},
                  {"top", wy},
                  {"maximized", static_cast<bool>(gtk_window_is_maximized(win))}};
        s.win_w = ww, s.win_h = wh, s.win_x = wx, s.win_y = wy;
        // GTK reports a size of 1 or less for a widget not laid out yet. The window's size stands
        // in for it, and 1280 by 800 if there is no usable one.
        if (w <= 1 || h <= 1) w = ww, h = wh;
        s.hook_window(win);
    }
    if (w <= 1 || h <= 1) w = 1280, h = 800;
    // Noted as sent, so the next allocation of the same size is not reported a second time.
    s.sent_w = w, s.sent_h = h;
    s.send(protocol::ready({{"platform", s.options.platform},
                            {"web", false},
                            {"width", w},
                            {"height", h},
                            {"route", s.options.route},
                            {"engine_version", "WebKitGTK " + webkit_engine_version()},
                            {"window", window}}));
    // The endpoint may keep the function beyond the renderer's life, so it holds a weak reference
    // and does nothing once the renderer is gone.
    std::weak_ptr<Impl> weak = impl_;
    s.endpoint->set_wake([weak] {
        if (auto p = weak.lock()) p->post_drain();
    });
    // Messages may have queued up before the wake function was set; nobody would announce those,
    // so one drain is posted by hand.
    s.post_drain();
}

// Has to be set before the first frame is reported, as a function set later is not called. A
// second call replaces the first.
void Renderer::on_first_frame(std::function<void()> fn) { impl_->first_frame = std::move(fn); }
void Renderer::on_disconnect(std::function<void()> fn) { impl_->disconnect_fn = std::move(fn); }
GtkWidget* Renderer::widget_of(int id) const { return impl_->widget(id); }
const ui::ClientTree& Renderer::tree() const { return impl_->tree; }
// Includes messages whose application failed.
std::uint64_t Renderer::messages_applied() const { return impl_->applied; }
// Tells whether a drain is posted and has not begun; it is already false while drain() works
// through the queue.
bool Renderer::messages_waiting() const { return impl_->drain_posted; }

}  // namespace tessal::client::gtk
